// The conversation core: appending responses, running a step's tools into result slots, flushing them.
#include "engine/conversation.hpp"

#include <memory>
#include <stdexcept>

#include "engine/dispatch.hpp"
#include "engine/engine_errors.hpp"
#include "engine/parallel_calls.hpp"
#include "engine/tool_call_observer.hpp"

namespace tallwick {
namespace {

// Steps are numbered across all conversations, so a tool can tell whether two
// calls belong to the same step of the same conversation.
uint64_t next_step_number() {
    static std::atomic<uint64_t> counter{0};
    return ++counter;
}

const Json kNoInput = Json::object();

// What a deferral means where no one can answer it later (a subagent not under an engine).
constexpr const char* kCannotWait =
    "Permission denied: this call needs approval, which a subagent outside an engine's run cannot wait for";

// Where the run of native read-only calls that starts at `begin` ends. A block whose
// name cannot be read ends it, so that its error comes after the calls before it.
size_t read_only_run_end(const ToolRegistry& tools, const std::vector<const Json*>& tool_uses, size_t begin) {
    size_t end = begin;
    for (; end < tool_uses.size(); ++end) {
        auto name = tool_uses[end]->find("name");
        if (name == tool_uses[end]->end() || !name->is_string()) break;
        std::optional<ToolRegistry::Found> found = tools.find(name->get_ref<const std::string&>());
        if (!found || !found->tool.read_only()) break;
    }
    return end;
}

// A required string member of a tool_use block; a missing one is a ValueError.
std::string tool_use_member(const Json& block, const char* key) {
    auto it = block.find(key);
    if (it == block.end()) throw std::invalid_argument(std::string("tool_use block has no '") + key + "' member");
    return it->get<std::string>();
}

// The part of a step that a cancel can stop; it closes even when a tool's
// Ctrl-C leaves the step, so a late cancel never reaches the next step.
class StepWindow {
public:
    StepWindow(Cancellation& cancellation, bool& cancelled) : cancellation_(cancellation), cancelled_(cancelled) {
        cancellation_.begin_step();
    }
    ~StepWindow() { cancelled_ = cancellation_.end_step(); }
    StepWindow(const StepWindow&) = delete;
    StepWindow& operator=(const StepWindow&) = delete;

private:
    Cancellation& cancellation_;
    bool& cancelled_;
};

}  // namespace

Json make_tool_result_block(const std::string& tool_use_id, std::string content, bool is_error) {
    Json block{{"type", "tool_result"}, {"tool_use_id", tool_use_id}, {"content", std::move(content)}};
    if (is_error) block["is_error"] = true;
    return block;
}

Json normalise_content(Json content) {
    if (content.is_array()) return content;
    if (content.is_string()) return Json::array({Json{{"type", "text"}, {"text", std::move(content)}}});
    if (content.is_object()) return Json::array({std::move(content)});
    return Json::array({Json{{"type", "text"}, {"text", ""}}});
}

std::optional<std::string> block_type(const Json& block) {
    if (!block.is_object()) return std::nullopt;
    return block.value("type", std::string());
}

std::optional<std::string> last_text(const Json& blocks) {
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
        if (block_type(*it) != "text") continue;
        auto text = it->find("text");
        return text == it->end() ? Json(nullptr).get<std::string>() : text->get<std::string>();
    }
    return std::nullopt;
}

Json Conversation::append_response(Json content) {
    Json blocks = normalise_content(std::move(content));
    messages.push_back(Json{{"role", "assistant"}, {"content", blocks}});
    return blocks;
}

void Conversation::open_results(const std::vector<const Json*>& tool_uses) {
    pending_results.clear();
    for (const Json* block : tool_uses) pending_results.emplace_back((*block)["id"].get<std::string>());
    step_ = next_step_number();
}

bool Conversation::run_tool_uses(const ToolRegistry& tools, const std::vector<const Json*>& tool_uses,
                                 const ToolHooks& hooks) {
    bool cancelled = false;
    {
        StepWindow window(cancellation, cancelled);
        dispatch_each(tools, tool_uses, hooks);
    }
    if (cancelled) {
        tools.for_each([&](Tool& tool) { tool.abandon_step(step_); });
        for (auto& pending : pending_results) {
            if (!pending.content) deliver(pending.tool_use_id, "Error: Cancelled", true, {});
        }
    }
    flush_tool_results();
    return cancelled;
}

void Conversation::dispatch_each(const ToolRegistry& tools, const std::vector<const Json*>& tool_uses,
                                 const ToolHooks& hooks) {
    for (size_t i = 0; i < tool_uses.size();) {
        size_t end = parallel_tools ? read_only_run_end(tools, tool_uses, i) : i + 1;
        if (end - i < 2) end = i + 1;
        dispatch_range(tools, tool_uses, i, end, hooks);
        i = end;
    }
}

// Runs blocks [begin, end) as one batch: the before-hooks in block order, the
// tools at the same time when there are several, then the after-hooks in
// block order; every result lands in its block's slot.
void Conversation::dispatch_range(const ToolRegistry& tools, const std::vector<const Json*>& tool_uses, size_t begin,
                                  size_t end, const ToolHooks& hooks) {
    std::vector<std::string> names;
    std::vector<ToolCall> calls;
    names.reserve(end - begin);
    calls.reserve(end - begin);  // prepared calls refer to these, so they never move
    std::vector<std::unique_ptr<PreparedCall>> prepared;
    for (size_t i = begin; i < end; ++i) {
        const Json& block = *tool_uses[i];
        names.push_back(tool_use_member(block, "name"));
        auto input = block.find("input");
        const Json& given = input == block.end() ? kNoInput : *input;
        calls.push_back(
            ToolCall{pending_results[i].tool_use_id, names.back(), given, step_, &cancellation, output_sink});
        prepared.push_back(std::make_unique<PreparedCall>(tools, calls.back(), hooks));
    }
    if (prepared.size() == 1) {
        if (prepared.front()->needs_run()) prepared.front()->run_prepared(false);
    } else {
        std::vector<PreparedCall*> batch;
        for (auto& call : prepared) batch.push_back(call.get());
        run_in_parallel(batch);
    }
    for (size_t i = begin; i < end; ++i) {
        if (const auto& deferral = prepared[i - begin]->deferral()) {
            if (accepts_deferral) {
                pending_results[i].deferred = DeferredCall{calls[i - begin].name, calls[i - begin].input, deferral->reason};
            } else {
                pending_results[i].content = kCannotWait;
                pending_results[i].is_error = true;
            }
            continue;
        }
        std::optional<ToolResult> result = prepared[i - begin]->finish(hooks);
        if (result) {
            pending_results[i].content = std::move(result->text);
            pending_results[i].is_error = result->is_error;
            pending_results[i].failed = result->failed;
        } else if (hooks.after) {
            pending_results[i].awaiting_review.emplace(calls[i - begin].name, calls[i - begin].input);
        }
    }
}

bool Conversation::has_deferred_calls() const {
    for (const auto& pending : pending_results) {
        if (pending.awaits_resolution()) return true;
    }
    return false;
}

void Conversation::run_approved(const ToolRegistry& tools, PendingResult& slot, const Json& input,
                                const ToolHooks& hooks) {
    ToolHooks after_only{nullptr, hooks.after};
    const std::string name = slot.deferred->name;
    ToolCall call{slot.tool_use_id, name, input, step_, &cancellation, output_sink};
    std::optional<ToolResult> result;
    bool cancelled = false;
    {
        StepWindow window(cancellation, cancelled);
        PreparedCall prepared(tools, call, after_only);
        if (prepared.needs_run()) prepared.run_prepared(false);
        result = prepared.finish(after_only);
    }
    if (cancelled) {
        tools.for_each([&](Tool& tool) { tool.abandon_step(step_); });
        result = ToolResult{"Error: Cancelled", true};
    }
    slot.deferred.reset();
    slot.running = false;
    if (result) {
        slot.content = std::move(result->text);
        slot.is_error = result->is_error;
        slot.failed = result->failed;
    } else if (hooks.after) {
        slot.awaiting_review.emplace(name, input);
    }
}

void Conversation::restore_results(std::vector<PendingResult> results) {
    pending_results = std::move(results);
    step_ = next_step_number();
}

void Conversation::deliver(const std::string& tool_use_id, std::string text, bool is_error, const ToolHooks& hooks) {
    for (auto& pending : pending_results) {
        if (pending.tool_use_id != tool_use_id) continue;
        ToolResult result{std::move(text), is_error};
        if (ToolCallObserver* observer = tool_call_observer()) {
            observer->late_result(tool_use_id, result, late_outcome(result), wall_clock_ns());
        }
        if (pending.awaiting_review) {
            auto& [name, input] = *pending.awaiting_review;
            result = review_late_result(hooks, name, input, std::move(result));
        }
        pending.content = std::move(result.text);
        pending.is_error = result.is_error;
        return;
    }
}

void Conversation::flush_tool_results() {
    if (pending_results.empty()) return;
    for (const auto& pending : pending_results) {
        if (!pending.content) return;
    }
    Json blocks = Json::array();
    quiet_failures.clear();
    for (auto& pending : pending_results) {
        if (pending.failed && !pending.is_error) quiet_failures.push_back(pending.tool_use_id);
        blocks.push_back(make_tool_result_block(pending.tool_use_id, std::move(*pending.content), pending.is_error));
    }
    messages.push_back(Json{{"role", "user"}, {"content", std::move(blocks)}});
    pending_results.clear();
}

void Conversation::clear() {
    messages.clear();
    pending_results.clear();
    quiet_failures.clear();
    last_answer.reset();
}

// From the holding thread the call came from one of the step's own tools.
void Conversation::refuse_busy() const {
    if (holder_.load() == std::this_thread::get_id()) throw std::runtime_error(busy_message_);
    throw EngineBusyError(busy_message_);
}

void Conversation::ensure_not_busy() const {
    if (busy_.load()) refuse_busy();
}

// Throws straight away when the flag is taken: a guard that did not take the
// flag must never clear it.
Conversation::CallGuard::CallGuard(const Conversation& conversation) : conversation_(conversation) {
    bool expected = false;
    if (!conversation_.busy_.compare_exchange_strong(expected, true)) conversation_.refuse_busy();
    conversation_.holder_.store(std::this_thread::get_id());
}

Conversation::CallGuard::~CallGuard() {
    conversation_.holder_.store(std::thread::id());
    conversation_.busy_.store(false);
}

}  // namespace tallwick
