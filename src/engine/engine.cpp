// Engine: construction, messages, reset, the step over a response, and built-in descriptions.
#include "engine/engine.hpp"

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

#include "engine/engine_errors.hpp"

namespace tallwick {
namespace {

// Drives one conversation turn by turn: step() takes a model response, collects its tool_use
// blocks and either ends the turn or has conversation_ run them against tools_ with hooks_. The
// done flag and the turn count live here, while messages and the result slots of the last step
// live in conversation_. add() and step() refuse to go on while calls of the last step are
// unresolved, and after a final answer step() needs a new user message or reset() first.
constexpr const char* kBusyEngine =
    "Engine is busy: a call into it (such as step()) is still running, so the engine and its subagents cannot be "
    "used from one of its tools or from another thread until that call returns";

// The tool_use blocks of a response, whose ids must be present and distinct.
std::vector<const Json*> tool_uses_with_distinct_ids(const Json& blocks) {
    std::vector<const Json*> tool_uses;
    std::unordered_set<std::string> seen_ids;
    for (const Json& block : blocks) {
        if (block_type(block) != "tool_use") continue;
        auto id = block.find("id");
        if (id == block.end()) throw std::invalid_argument("tool_use block has no 'id' member");
        if (!seen_ids.insert(id->get<std::string>()).second) {
            throw std::invalid_argument("Duplicate tool_use id in single step: " + id->get<std::string>());
        }
        // Points into `blocks` instead of copying, so the caller must keep that array alive and
        // unchanged while it uses the list; step() does so with a local variable.
        tool_uses.push_back(&block);
    }
    return tool_uses;
}

}  // namespace

Engine::Engine(std::string prompt, int32_t turns, std::vector<std::unique_ptr<ToolBase>> builtin_tools,
               BuiltinToolOptions options)
    : system_prompt_(std::move(prompt)), conversation_(kBusyEngine), max_turns_(turns),
      builtin_options_(std::move(options)) {
    for (auto& tool : builtin_tools) tools_.add(ToolSource::Builtin, std::move(tool));
    conversation_.accepts_deferral = true;
    // The conversation keeps a pointer to this engine's own member, which stays valid because the
    // engine can be neither copied nor moved.
    conversation_.output_sink = &output_feed_;
}

void Engine::add(const std::string& role, Json content) {
    require_no_pending();
    conversation_.messages.push_back(Json{{"role", role}, {"content", std::move(content)}});
    // A new user message after the final answer opens the conversation's next turn.
    if (role == "user") done_ = false;
}

void Engine::reset() {
    // All or nothing: a subagent in the middle of its own step is left alone.
    tools_.for_each([](Tool& tool) { tool.ensure_resettable(); });
    tools_.for_each([](Tool& tool) { tool.reset_conversation(); });
    conversation_.clear();
    // Lets go of the journal as well, so the next conversation is not recorded until
    // set_pending_journal() is called again.
    journal_.reset();
    done_ = false;
    turn_count_ = 0;
}

void Engine::cancel() {
    if (conversation_.cancellation.request()) return;
    std::vector<std::shared_ptr<Tool>> tools_to_cancel;
    try {
        CallGuard guard(*this);
        // The snapshot is taken under the guard, but its shared_ptrs keep each tool alive once the
        // guard is gone, even if one is unregistered before its cancel() runs.
        tools_to_cancel = tools_.snapshot();
    } catch (const std::runtime_error&) {
        return;  // busy with a call that is not a step: nothing to cancel
    }
    // Outside the guard: a subagent ends its run by writing into this engine.
    for (const auto& tool : tools_to_cancel) tool->cancel();
}

std::string Engine::repr() const {
    return "Engine(system_prompt=" + json_dump(Json(system_prompt_)) +
           ", messages=" + std::to_string(conversation_.messages.size()) + ", done=" + (done_ ? "True" : "False") + ")";
}

void Engine::require_open() const {
    if (done_) {
        throw std::invalid_argument(
            "Cannot call step() after engine is done. Call reset() to start a new conversation.");
    }
}

bool Engine::step(Json content) {
    require_open();
    require_no_pending();
    Json blocks = conversation_.append_response(std::move(content));
    std::vector<const Json*> tool_uses = tool_uses_with_distinct_ids(blocks);
    if (tool_uses.empty()) {
        done_ = true;
        // A final response without text leaves the previous last_answer in place.
        if (std::optional<std::string> text = last_text(blocks)) conversation_.last_answer = std::move(text);
        return true;
    }
    conversation_.open_results(tool_uses);
    ++turn_count_;
    // The count is raised before the test and only by responses with tool calls: with max_turns 2,
    // the third such response throws before its tools run, while a plain final answer is still
    // accepted. Zero or a negative limit means no limit.
    if (max_turns_ > 0 && turn_count_ > max_turns_) {
        throw TurnLimitError("Max turns (" + std::to_string(max_turns_) + ") exceeded.");
    }
    refresh_tool_sets();
    conversation_.run_tool_uses(tools_, tool_uses, hooks_);
    return false;
}

std::vector<std::string> Engine::tool_names() {
    refresh_tool_sets();
    return tools_.names();
}

Json Engine::tool_schemas(bool include_builtins) {
    refresh_tool_sets();
    return tools_.schemas(include_builtins);
}

void Engine::close() {
    if (is_closed()) return;
    tool_sets_.close();
    tools_.for_each([](Tool& tool) { tool.close(); });
}

ToolBase& Engine::builtin_named(const std::string& tool_name) const {
    for (const auto& tool : tools_.of(ToolSource::Builtin)) {
        // The cast is unchecked and needs each tool in the Builtin table to be a ToolBase, which
        // the constructor's parameter type ensures for those it adds.
        if (tool->name() == tool_name) return static_cast<ToolBase&>(*tool);
    }
    throw std::invalid_argument("Unknown builtin tool: " + tool_name);
}

void Engine::deliver_late_result(const std::string& tool_use_id, std::string text, bool is_error) {
    conversation_.deliver(tool_use_id, std::move(text), is_error, hooks_);
    // This answer may have been the last one outstanding, so the step's results are offered for
    // appending right after it is stored.
    conversation_.flush_tool_results();
}

void Engine::set_tool_description(const std::string& tool_name, std::string description) {
    builtin_named(tool_name).set_description(std::move(description));
}

std::string Engine::get_tool_description(const std::string& tool_name) const {
    return builtin_named(tool_name).effective_description();
}

}  // namespace tallwick
