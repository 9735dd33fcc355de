// The native core on its own: conversations through the static library with a fake host, no interpreter anywhere.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/json.hpp"
#include "engine/engine.hpp"
#include "engine/pending_journal.hpp"
#include "engine/tool_call_observer.hpp"
#include "fake_host.hpp"
#include "tools/builtin/files/read_tool.hpp"
#include "tools/builtin/search/glob_tool.hpp"
#include "tools/builtin/web/web_fetch_tool.hpp"
#include "tools/tool_base.hpp"

namespace tallwick {
namespace {

// Raised by expect() and by main()'s catch block, and never reset. main() compares its value
// before and after a test to judge that test, and its final value decides the exit status.
int failures = 0;

// Only counts and prints, never throws, so a test runs on after a failed check. A test that
// indexes into something whose size it has just checked must therefore return by itself.
void expect(bool condition, const char* text, int line) {
    if (condition) return;
    ++failures;
    std::fprintf(stderr, "  line %d: expected %s\n", line, text);
}

// A macro, because the condition's source text and the line of the caller are lost once inside a
// function. Commas in a condition must stay within parentheses, or the preprocessor splits it into
// several arguments.
#define EXPECT(condition) expect((condition), #condition, __LINE__)

// A folder of its own for one test, removed afterwards.
class TemporaryFolder {
public:
    TemporaryFolder() {
        // mkdtemp() overwrites the six trailing X characters in place, so the pattern has to be a
        // mutable string that ends with them.
        std::string pattern = (std::filesystem::temp_directory_path() / "tallwick-core-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
        path_ = pattern;
    }
    // Tests declare the folder before the engine, so the engine is destroyed first and its files
    // outlive it.
    ~TemporaryFolder() { std::filesystem::remove_all(path_); }
    const std::filesystem::path& path() const { return path_; }
    std::string write(const std::string& name, const std::string& content) const {
        // The stream is a temporary: it is flushed and closed at the end of this statement, so a
        // tool given the returned path reads the whole content. Binary mode keeps the bytes as
        // given.
        std::ofstream(path_ / name, std::ios::binary) << content;
        return (path_ / name).string();
    }

private:
    std::filesystem::path path_;
};

// A tool of the application's, written natively: it fails, or reports whether it holds the host lock.
class ProbeTool : public ToolBase {
public:
    std::string name() const override { return "Probe"; }
    std::string description() const override { return "Answers whether it ran holding the host's lock"; }
    Json input_schema() const override { return Json{{"type", "object"}}; }
    std::string call(const Json& input) override {
        // An input without "fail", such as an empty object, takes the path that reports the lock.
        if (input.value("fail", false)) throw std::runtime_error("probe failed on purpose");
        // The flag is thread-local, so the answer is about whichever thread the engine runs this
        // call on, not about the test's own thread.
        return fake_host::holds_lock() ? "locked" : "unlocked";
    }
};

// The web as a test sets it up: one answer for every request, or one failure; every request kept.
class FakeHttpClient : public HttpClient {
public:
    std::unique_ptr<HttpResponse> open(const HttpRequest&, std::optional<double>) override {
        throw std::logic_error("not used by the web tools");
    }
    std::unique_ptr<HttpResponse> open_abandonably(const HttpRequest&, std::optional<double>, const Deadline&,
                                                   const Cancellation*) override {
        throw std::logic_error("not used by the web tools");
    }
    HttpAnswer fetch(const HttpRequest& request, std::optional<double> timeout, const Deadline&,
                     const Cancellation*, size_t max_body_bytes) override {
        // Noted before the failure is thrown, so a request that fails is kept as well.
        requests.push_back({request.url, timeout});
        // A failure wins over the answer and stays in force for later requests until a test clears
        // it.
        if (failure) throw *failure;
        // Cutting works on a copy, so the next request gets the full answer again.
        HttpAnswer given = answer;
        // Decided before the body shrinks. The 12 bytes of "<p>plain</p>" pass a limit of 12
        // uncut; a limit of 5 leaves "<p>pl" and sets the flag.
        given.cut = given.body.size() > max_body_bytes;
        if (given.cut) given.body.resize(max_body_bytes);
        return given;
    }

    HttpAnswer answer;
    std::optional<HttpFailure> failure;
    std::vector<std::pair<std::string, std::optional<double>>> requests;
};

// WebFetch reads HTML natively: nothing of the library matters here.
class FakeLibrary : public HostLibrary {
public:
    std::string without_tags(const std::string& text) override { return text; }
    std::vector<std::string> find_all(const char*, const std::string&) override { return {}; }
    std::string quote(const std::string& text, Quoting) override { return text; }
    std::optional<std::string> environment_variable(const std::string&) override { return std::nullopt; }
    std::vector<SearchHit> json_search_hits(const std::string&, int32_t) override { return {}; }
};

Json tool_use(const std::string& id, const std::string& name, Json input) {
    return Json{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", std::move(input)}};
}

// An engine whose built-in tools are `builtins`, composed here as the module composes its own.
template <typename... Tools>
std::shared_ptr<Engine> engine_with(std::unique_ptr<Tools>... builtins) {
    // The tools are move-only, which rules out an initializer list. The fold pushes them one by
    // one from left to right, so they keep the order of the arguments; with no arguments the
    // engine gets an empty list.
    std::vector<std::unique_ptr<ToolBase>> tools;
    (tools.push_back(std::move(builtins)), ...);
    return std::make_shared<Engine>("You are a test.", -1, std::move(tools));
}

// Runs one model response, which must not end the conversation, and returns the results message it appended.
Json run_step(Engine& engine, Json response) {
    // Throwing ends the test at once, and main() counts it as one failure. A step that leaves a
    // deferred call must not come through here, since it appends no results message.
    if (engine.step(std::move(response))) throw std::logic_error("the step ended the conversation");
    // Returned as a copy, so a test can go on reading it after later steps append to the
    // conversation.
    return engine.messages().back();
}

// Refers into the message, which must outlive the result. A missing index throws instead of
// reading past the end.
const Json& result_of(const Json& message, size_t index) { return message.at("content").at(index); }

void a_builtin_tool_answers_in_the_results_message() {
    TemporaryFolder folder;
    std::string file = folder.write("notes.txt", "alpha\nbeta\n");
    auto engine = engine_with(std::make_unique<ReadTool>());
    engine->add("user", "read my notes");

    Json message = run_step(*engine, Json::array({tool_use("r1", "Read", {{"file_path", file}})}));

    // The user's message, the model's response and the results message.
    EXPECT(engine->messages().size() == 3);
    EXPECT(message.at("role") == "user");
    const Json& result = result_of(message, 0);
    EXPECT(result.at("type") == "tool_result");
    EXPECT(result.at("tool_use_id") == "r1");
    // A success carries no is_error key at all, rather than one set to false.
    EXPECT(!result.contains("is_error"));
    std::string text = result.at("content").get<std::string>();
    EXPECT(text.find("alpha") != std::string::npos && text.find("beta") != std::string::npos);

    // A plain text response asks for no tool, so this step ends the conversation and returns true.
    EXPECT(engine->step("Your notes say alpha and beta."));
    EXPECT(engine->done() && engine->last_answer() == "Your notes say alpha and beta.");
    // Two steps have been taken by now, yet the count expected is 1.
    EXPECT(engine->turn_count() == 1);
}

void read_only_calls_of_one_step_keep_their_block_order() {
    TemporaryFolder folder;
    std::string file = folder.write("a.txt", "first line\n");
    // Empty, because only its name matters to Glob.
    folder.write("b.txt", "");
    auto engine = engine_with(std::make_unique<ReadTool>(), std::make_unique<GlobTool>());

    Json message = run_step(*engine, Json::array({tool_use("g", "Glob", {{"pattern", "*.txt"}, {"path", folder.path().string()}}),
                                         tool_use("r", "Read", {{"file_path", file}})}));

    EXPECT(result_of(message, 0).at("tool_use_id") == "g");
    EXPECT(result_of(message, 1).at("tool_use_id") == "r");
    std::string listing = result_of(message, 0).at("content").get<std::string>();
    EXPECT(listing.find("a.txt") != std::string::npos && listing.find("b.txt") != std::string::npos);
    EXPECT(result_of(message, 1).at("content").get<std::string>().find("first line") != std::string::npos);
    // Whatever the step released on this thread must be held again once it returns.
    EXPECT(fake_host::holds_lock());
}

void failures_and_unknown_tools_become_error_results() {
    auto engine = engine_with();
    engine->register_tool(ToolSource::Contrib, std::make_shared<ProbeTool>());

    // Both calls fail in one step: the first failure must not keep the second from getting its own
    // result.
    Json message = run_step(*engine, Json::array({tool_use("p", "Probe", {{"fail", true}}),
                                                  tool_use("n", "Nowhere", Json::object())}));

    // The source in brackets comes from registering the tool as Contrib. The unknown tool below
    // has no source, so its text has none.
    EXPECT(result_of(message, 0).at("content") == "Error (contrib): probe failed on purpose");
    EXPECT(result_of(message, 0).at("is_error") == true);
    EXPECT(result_of(message, 1).at("content") == "Error: Unknown tool: Nowhere");
    EXPECT(result_of(message, 1).at("is_error") == true);
}

void only_native_tools_run_without_the_host_lock() {
    auto engine = engine_with();
    engine->register_tool(ToolSource::Contrib, std::make_shared<ProbeTool>());

    Json message = run_step(*engine, Json::array({tool_use("p", "Probe", Json::object())}));

    EXPECT(result_of(message, 0).at("content") == "locked");
    EXPECT(fake_host::holds_lock());
}

void web_tools_reach_the_web_through_the_host() {
    // Shared with the tool, so the test can still change the failure and read the requests after
    // the engine has taken the tool.
    auto http = std::make_shared<FakeHttpClient>();
    http->answer = HttpAnswer{"<p>plain</p>", {{"content-type", "text/html; charset=utf-8"}}};
    auto engine = engine_with(std::make_unique<WebFetchTool>(true, WebAccess{http, std::make_shared<FakeLibrary>()}));

    Json message = run_step(*engine, Json::array({tool_use("w", "WebFetch", {{"url", "https://example.test/page"}})}));
    // The fake library returns text unchanged, so the tags can only have been removed by the
    // tool's own code.
    EXPECT(result_of(message, 0).at("content") == "plain");
    EXPECT(http->requests.size() == 1 && http->requests[0].first == "https://example.test/page");
    EXPECT(http->requests[0].second == kHttpTimeoutSeconds);

    http->failure = HttpFailure("HTTPError: HTTP Error 404: Not Found", HttpFailure::Cause::Status, 404);
    message = run_step(*engine, Json::array({tool_use("x", "WebFetch", {{"url", "https://example.test/gone"}})}));
    EXPECT(result_of(message, 0).at("content") == "Error: HTTPError: HTTP Error 404: Not Found");
}

void web_tools_without_the_host_web_are_off_the_network() {
    // The first argument is the same as in the test above; only the empty WebAccess makes the
    // difference.
    auto engine = engine_with(std::make_unique<WebFetchTool>(true, WebAccess{}));

    Json message = run_step(*engine, Json::array({tool_use("w", "WebFetch", {{"url", "https://example.test/"}})}));
    EXPECT(result_of(message, 0).at("content") == "Error: Network access is disabled");
}

// Defers every call of the Probe tool; lets the others run.
class DeferProbes : public BeforeToolHook {
public:
    BeforeToolDecision decide(const std::string& name, const Json&) override {
        // The default decision lets the call run.
        if (name != "Probe") return {};
        return {BeforeToolDecision::Action::Defer, Json(), "", std::string("needs a person")};
    }
};

// Keeps the status of every call in each state it is told of; can refuse to record.
class StatusJournal : public PendingJournal {
public:
    void record(const std::vector<Json>& messages, const Json& pending_state) override {
        // Thrown before anything is kept, so a refused attempt leaves no entry in the records.
        if (refuse) throw std::runtime_error("the store is down");
        std::string statuses;
        if (pending_state.is_object()) {
            for (const Json& call : pending_state.at("calls")) statuses += call.at("status").get<std::string>() + " ";
        }
        // The message count, then each status followed by a space: two messages with a running and
        // a finished call give "2: running done ". A state that is no object gives no statuses, as
        // in "3: ".
        records.push_back(std::to_string(messages.size()) + ": " + statuses);
    }

    bool refuse = false;
    std::vector<std::string> records;
};

void a_deferred_call_waits_is_recorded_running_and_answers_in_block_order() {
    TemporaryFolder folder;
    std::string file = folder.write("notes.txt", "alpha\n");
    auto engine = engine_with(std::make_unique<ReadTool>(), std::make_unique<ProbeTool>());
    engine->set_hooks({std::make_shared<DeferProbes>(), nullptr});
    auto journal = std::make_shared<StatusJournal>();
    engine->set_pending_journal(journal);
    engine->add("user", "probe, then read");

    bool done = engine->step(Json::array({tool_use("p", "Probe", Json::object()), tool_use("r", "Read", {{"file_path", file}})}));
    // Still the user's message and the model's response: no results are appended while a call
    // waits, although Read has already run.
    EXPECT(!done && engine->messages().size() == 2);
    // Only the deferred call is listed, with the reason the hook gave.
    EXPECT(engine->pending_calls() ==
           Json::array({Json{{"id", "p"}, {"name", "Probe"}, {"input", Json::object()}, {"reason", "needs a person"}}}));

    bool refused = false;
    try {
        // A new response is refused while a call is pending, and it must leave the messages
        // untouched.
        engine->step("again");
    } catch (const std::invalid_argument&) {
        refused = true;
    }
    EXPECT(refused && engine->messages().size() == 2);

    // A journal that cannot record keeps the call from running.
    journal->refuse = true;
    try {
        engine->resolve("p", {});
    } catch (const std::runtime_error&) {
    }
    EXPECT(engine->pending_calls().size() == 1 && engine->messages().size() == 2);

    journal->refuse = false;
    engine->resolve("p", {});
    // The deferral and the refused attempt left no entry. The first one dates from before Probe
    // ran, with Read already done; the second from after the results message became the third.
    EXPECT(journal->records == std::vector<std::string>({"2: running done ", "3: "}));
    const Json& message = engine->messages().back();
    const Json& probed = result_of(message, 0);
    EXPECT(probed.at("tool_use_id") == "p" && (probed.at("content") == "locked" || probed.at("content") == "unlocked"));
    // Read finished long before Probe, yet its result comes second, as in the model's response.
    EXPECT(result_of(message, 1).at("tool_use_id") == "r");
    EXPECT(engine->pending_state().is_null());
}

// Keeps what it hears of each call, and on which thread it heard it.
class RecordingObserver : public ToolCallObserver {
public:
    // Holds copies, since the record is only lent for the duration of the callback.
    struct Heard {
        std::string id;
        ToolCallOutcome outcome;
        std::string error_type;
        int64_t started_ns, ended_ns;
        std::thread::id thread;
    };
    void tool_call_ended(const ToolCallRecord& record) override {
        heard.push_back({record.id, record.outcome, record.error_type, record.started_ns, record.ended_ns,
                         std::this_thread::get_id()});
    }
    void late_result(const std::string&, const ToolResult&, ToolCallOutcome, int64_t) override {}
    std::vector<Heard> heard;
};

void the_observer_hears_each_call_once_in_block_order_on_the_stepping_thread() {
    TemporaryFolder folder;
    std::string file = folder.write("a.txt", "first line\n");
    auto engine = engine_with(std::make_unique<ReadTool>(), std::make_unique<GlobTool>());
    engine->register_tool(ToolSource::Contrib, std::make_shared<ProbeTool>());
    RecordingObserver observer;
    // Registered by address, so it has to be unregistered before this local object goes away.
    observe_tool_calls(&observer);
    int64_t before = wall_clock_ns();
    run_step(*engine, Json::array({tool_use("g", "Glob", {{"pattern", "*.txt"}, {"path", folder.path().string()}}),
                                   tool_use("r", "Read", {{"file_path", file}}), tool_use("p", "Probe", {{"fail", true}}),
                                   tool_use("n", "Nowhere", Json::object())}));
    observe_tool_calls(nullptr);
    // Made after unregistering: if it were still heard, the count below would be 5.
    run_step(*engine, Json::array({tool_use("unheard", "Read", {{"file_path", file}})}));

    const auto& heard = observer.heard;
    EXPECT(heard.size() == 4);
    // The checks below index up to 3, and a failed EXPECT does not stop the test.
    if (heard.size() != 4) return;
    EXPECT(heard[0].id == "g" && heard[1].id == "r" && heard[2].id == "p" && heard[3].id == "n");
    EXPECT(heard[0].outcome == ToolCallOutcome::Ok && heard[0].error_type.empty());
    // A tool that ran and threw is told apart from a name that no tool has.
    EXPECT(heard[2].outcome == ToolCallOutcome::Error && heard[2].error_type == "tool_error");
    EXPECT(heard[3].outcome == ToolCallOutcome::Error && heard[3].error_type == "unknown_tool");
    for (const auto& call : heard) {
        EXPECT(before <= call.started_ns && call.started_ns <= call.ended_ns);
        EXPECT(call.thread == std::this_thread::get_id());
    }
}

struct NamedTest {
    const char* name;
    std::function<void()> run;
};

}  // namespace
}  // namespace tallwick

int main() {
    using namespace tallwick;
    // The flag starts false on every thread, so this has to come before the tests that expect the
    // lock to be held.
    fake_host::take_lock_on_this_thread();
    const NamedTest tests[] = {
        {"a built-in tool answers in the results message", a_builtin_tool_answers_in_the_results_message},
        {"read-only calls of one step keep their block order", read_only_calls_of_one_step_keep_their_block_order},
        {"failures and unknown tools become error results", failures_and_unknown_tools_become_error_results},
        {"only native tools run without the host lock", only_native_tools_run_without_the_host_lock},
        {"web tools reach the web through the host", web_tools_reach_the_web_through_the_host},
        {"web tools without the host's web are off the network", web_tools_without_the_host_web_are_off_the_network},
        {"a deferred call waits, is recorded running and answers in block order",
         a_deferred_call_waits_is_recorded_running_and_answers_in_block_order},
        {"the observer hears each call once, in block order, on the stepping thread",
         the_observer_hears_each_call_once_in_block_order_on_the_stepping_thread},
    };
    for (const NamedTest& test : tests) {
        // The counter runs across all tests, so only a change during this one marks it as failed.
        int before = failures;
        try {
            test.run();
        } catch (const std::exception& error) {
            ++failures;
            std::fprintf(stderr, "  threw: %s\n", error.what());
        }
        std::printf("%s: %s\n", failures == before ? "ok" : "FAILED", test.name);
    }
    // Not the count itself: an exit status keeps only its low eight bits, so 256 failures would
    // read as success.
    return failures == 0 ? 0 : 1;
}
