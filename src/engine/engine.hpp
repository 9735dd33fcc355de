// The conversation engine: a conversation, its tools and the step that runs them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "engine/conversation.hpp"
#include "engine/delegating_agent.hpp"
#include "engine/nested_approvals.hpp"
#include "engine/pending_journal.hpp"
#include "engine/tool_output_feed.hpp"
#include "engine/tool_registry.hpp"
#include "engine/tool_sets.hpp"
#include "tools/builtin/builtin_options.hpp"
#include "tools/tool_base.hpp"

namespace tallwick {

// Its state is its own: the bindings, subagents and tool sets reach it through
// the members below.
class Engine final : public DelegatingAgent, public std::enable_shared_from_this<Engine> {
public:
    // The built-in tools are composed by the caller, which also says what they
    // were created with (for the application to read back).
    Engine(std::string system_prompt, int32_t max_turns, std::vector<std::unique_ptr<ToolBase>> builtin_tools = {},
           BuiltinToolOptions builtin_options = {});
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Appends a message; a "user" one on a finished conversation opens its next turn (done cleared).
    void add(const std::string& role, Json content);
    void reset();
    // From any thread, never refused: stops the running step (see
    // Conversation::run_tool_uses); with no step running, ends the delegated
    // runs of the subagents instead.
    void cancel();
    std::string repr() const;

    // Appends the model's response and runs its tool_use blocks. Returns true
    // when the conversation is done (a response without tool_use blocks).
    bool step(Json content);
    void require_open() const;
    // Refuses (PendingCallsError) while calls of the last step wait to be resolved.
    void require_no_pending() const;

    // The answer to one deferred call (see resolve).
    struct Resolution {
        bool approve = true;
        std::optional<Json> input;          // approved: run with this input instead
        std::optional<std::string> reason;  // denied: said after "Permission denied: "
        std::optional<std::string> result;  // the result's text, the call not run
        // Where the call waits: "" the engine, "outer/inner" a subagent's run; unset: wherever it is.
        std::optional<std::string> agent;
    };
    // Answers the deferred call `tool_use_id`: an approved call runs now (without
    // the before-hook, through the after-hook), a denied one gets "Permission
    // denied", a given result is taken as it is. Once no call waits, the step's
    // results are appended as one message, in block order. An unknown id, or
    // answers that contradict each other, are an invalid_argument.
    void resolve(const std::string& tool_use_id, Resolution answer);
    // The calls waiting to be resolved, the subagents' below it too (see nested_approvals.hpp),
    // and the whole state for a store (see pending_state.hpp).
    Json pending_calls() const;
    Json pending_state() const;
    // Puts a stored state back into this engine, whose messages must be the
    // conversation it was taken from.
    void restore_pending(const Json& state);
    // Told of every change of the pending state while calls are resolved (none: nobody is).
    void set_pending_journal(std::shared_ptr<PendingJournal> journal) { journal_ = std::move(journal); }
    const std::shared_ptr<PendingJournal>& pending_journal() const { return journal_; }

    const std::vector<Json>& messages() const { return conversation_.messages; }
    // Refused while calls wait: their results belong after the message that asked for them.
    void replace_messages(std::vector<Json> messages) {
        require_no_pending();
        conversation_.messages = std::move(messages);
    }
    const std::optional<std::string>& last_answer() const { return conversation_.last_answer; }
    // The calls of the newest results whose tool failed though the model was not told by is_error.
    const std::vector<std::string>& quiet_failures() const { return conversation_.quiet_failures; }
    // What its tools print while they run, for whoever listens (see ToolOutputFeed).
    ToolOutputFeed& tool_output() { return output_feed_; }
    bool done() const { return done_; }
    int32_t max_turns() const { return max_turns_; }
    int32_t turn_count() const { return turn_count_; }
    const std::string& system_prompt() const { return system_prompt_; }
    void set_system_prompt(std::string prompt) { system_prompt_ = std::move(prompt); }
    const ToolHooks& hooks() const { return hooks_; }
    void set_hooks(ToolHooks hooks) { hooks_ = std::move(hooks); }
    // Whether consecutive read-only calls of one step run at the same time (they do by default).
    void set_parallel_tools(bool parallel) { conversation_.parallel_tools = parallel; }

    // Registers `tool` under its source's table (see ToolRegistry::add).
    void register_tool(ToolSource source, std::shared_ptr<Tool> tool) { tools_.add(source, std::move(tool)); }
    const ToolRegistry& tools() const { return tools_; }
    bool unregister_tool(ToolSource source, const std::string& name) { return tools_.remove(source, name); }
    // Both show what the tool sets offer now.
    std::vector<std::string> tool_names();
    Json tool_schemas(bool include_builtins);
    void set_tool_description(const std::string& tool_name, std::string description);
    std::string get_tool_description(const std::string& tool_name) const;
    // What the built-in tools were created with.
    const BuiltinToolOptions& builtin_options() const { return builtin_options_; }

    void refresh_tool_sets() { tool_sets_.refresh(); }
    ToolSets& tool_sets() { return tool_sets_; }
    // Closes every tool set, its subagents' too; the engine takes none
    // afterwards. A second call does nothing.
    void close();
    bool is_closed() const { return tool_sets_.is_closed(); }

    // DelegatingAgent: what this engine's subagents reach it through.
    void deliver_late_result(const std::string& tool_use_id, std::string text, bool is_error) override;
    void link_cancellation(Cancellation* child) override { conversation_.cancellation.link(child); }
    void unlink_cancellation(Cancellation* child) override { conversation_.cancellation.unlink(child); }
    std::shared_ptr<void> hold_call_guard() const override { return std::make_shared<CallGuard>(*this); }
    ToolHooks hooks_for_subagents() const override { return hooks_; }
    const BuiltinToolOptions& options_for_subagents() const override { return builtin_options_; }
    int depth() const override { return 0; }
    bool can_wait_for_approval() const override { return true; }

    // The engine's call guard (see Conversation::CallGuard).
    class CallGuard : public Conversation::CallGuard {
    public:
        explicit CallGuard(const Engine& engine) : Conversation::CallGuard(engine.conversation_) {}
    };
    void ensure_not_busy() const override { conversation_.ensure_not_busy(); }

private:
    ToolBase& builtin_named(const std::string& tool_name) const;
    WaitingCall awaiting_call(const std::string& tool_use_id, const std::optional<std::string>& agent);
    void record_pending() const;
    std::string system_prompt_;
    Conversation conversation_;
    ToolOutputFeed output_feed_;
    ToolRegistry tools_;
    ToolHooks hooks_;
    bool done_ = false;
    int32_t max_turns_;
    int32_t turn_count_ = 0;
    BuiltinToolOptions builtin_options_;
    ToolSets tool_sets_{tools_, "Engine is closed"};
    std::shared_ptr<PendingJournal> journal_;
};

}  // namespace tallwick
