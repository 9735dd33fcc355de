// A delegated conversation with tools of its own (built-in, function, MCP, subagents); its final
// answer becomes the result of the parent's tool_use block.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/model.hpp"
#include "engine/conversation.hpp"
#include "engine/delegating_agent.hpp"
#include "engine/tool_hooks.hpp"
#include "engine/tool_registry.hpp"
#include "engine/tool_sets.hpp"
#include "tools/builtin/builtin_options.hpp"

namespace tallwick {

enum class SubAgentState { Idle = 0, Running = 1 };

// Which built-in tools a subagent has, and what it asks of their confinement.
struct SubAgentBuiltins {
    std::vector<std::string> names;
    // Unset: the parent's workspace (none while it has no parent).
    std::optional<std::filesystem::path> workspace;
    // False keeps its tools off the network; true lets them on only where the parent's may go.
    bool network = true;
    // How WebFetch and WebSearch reach the web until a parent's way is known.
    WebAccess web;
    // Its sandboxed commands' limits: the stricter of these and its parent's.
    SandboxLimitRequest sandbox_limits;
    // Set: its sandboxed commands read only these besides the system folders
    // and the workspace, and only what its parent's may read.
    std::optional<std::vector<std::string>> sandbox_reads;
    // False keeps .git/config, hooks and info read-only to its sandboxed
    // commands; true leaves that to its parent.
    bool sandbox_git_writes = true;
};

class SubAgent final : public DelegatingAgent, public std::enable_shared_from_this<SubAgent> {
public:
    SubAgent(std::string description, std::shared_ptr<Model> model, SubAgentBuiltins builtins = {});
    ~SubAgent();
    SubAgent(const SubAgent&) = delete;
    SubAgent& operator=(const SubAgent&) = delete;

    // Runs one model response; true when the run is finished (and forwarded).
    // Holds the live parent's call guard throughout, since the finish writes into it.
    bool step(Json content);
    // Forgets the conversation, its nested subagents' too.
    void reset();
    // From any thread. A running step of the subagent stops like a cancelled
    // engine step, and then the delegated run ends; with no step running, its
    // nested subagents' runs end and then its own delegated run. Either way the
    // parent's result for it is "Error: Cancelled". Does nothing when the
    // subagent or its parent is busy with something that is not a step.
    void cancel();
    // Makes `parent` the agent that delegated runs answer to; the built-in
    // tools take the confinement it hands down.
    void set_parent(std::weak_ptr<DelegatingAgent> parent);
    // Ends the delegated run without an answer (its parent fills the result itself).
    void stop_delegation();
    // Delegation from the parent's step `step_number`: the task becomes the only message.
    void start(const std::string& tool_use_id, const std::string& task, uint64_t step_number);
    // Takes up a delegated run stored while calls of it waited for approval: its messages
    // so far (its step's result slots are restored into its conversation by the caller).
    void resume(const std::string& tool_use_id, uint64_t step_number, std::vector<Json> messages);
    // Refuses (PendingCallsError) while calls of its last step, or of its subagents' runs, wait.
    void require_no_pending() const;
    // Closes its MCP servers and those of its nested subagents.
    void close();

    // The subagent's call guard (see Conversation::CallGuard). It also refuses
    // while the live parent is busy, because the parent's step may be the one
    // delegating to this subagent.
    class CallGuard {
    public:
        explicit CallGuard(const SubAgent& agent);

    private:
        Conversation::CallGuard own_;
    };
    bool is_running() const { return state == SubAgentState::Running; }
    // Whether the run in progress was delegated by the parent step `step_number`.
    bool is_running_for_step(uint64_t step_number) const { return is_running() && delegated_in_step_ == step_number; }
    std::string repr() const;
    std::shared_ptr<DelegatingAgent> parent_agent() const { return parent.lock(); }

    // Each one unset here falls back to the parent's.
    const ToolHooks& hooks() const { return hooks_; }
    void set_hooks(ToolHooks hooks) { hooks_ = std::move(hooks); }
    // Its own hooks over the parent's, as its tool calls see them.
    ToolHooks effective_hooks() const;
    // What its built-in tools were created with.
    const BuiltinToolOptions& builtin_options() const { return options_; }
    // The workspace it was given itself (unset: it takes its parent's).
    const std::optional<std::filesystem::path>& own_workspace() const { return builtins_.workspace; }
    ToolSets& tool_sets() { return tool_sets_; }
    // Learns what its tool sets offer now; its tools as the model sees them.
    Json tool_schemas();

    // The system prompt of its own conversation: the one given, else its description.
    const std::string& system_prompt() const { return own_system_prompt ? *own_system_prompt : description; }

    // DelegatingAgent: what its own subagents reach it through.
    void deliver_late_result(const std::string& tool_use_id, std::string text, bool is_error) override;
    void link_cancellation(Cancellation* child) override { conversation.cancellation.link(child); }
    void unlink_cancellation(Cancellation* child) override { conversation.cancellation.unlink(child); }
    void ensure_not_busy() const override { conversation.ensure_not_busy(); }
    std::shared_ptr<void> hold_call_guard() const override { return std::make_shared<CallGuard>(*this); }
    ToolHooks hooks_for_subagents() const override { return effective_hooks(); }
    const BuiltinToolOptions& options_for_subagents() const override { return options_; }
    int depth() const override;
    bool can_wait_for_approval() const override;

    std::string description;
    // Unset: the description serves as the system prompt too.
    std::optional<std::string> own_system_prompt;
    std::shared_ptr<Model> model;
    ToolRegistry tools;
    Conversation conversation;
    SubAgentState state = SubAgentState::Idle;
    std::optional<std::string> parent_tool_use_id;
    // Weak: a subagent never keeps its parent alive, and forwards nothing once it is gone.
    std::weak_ptr<DelegatingAgent> parent;

private:
    void forward_to(DelegatingAgent* agent, const std::string& text, bool is_error);
    // Ends a delegated run that was cancelled, telling the parent.
    void end_cancelled_run(DelegatingAgent* agent);
    // While a delegated run is in progress, cancelling the parent reaches this subagent's steps.
    void link_to_parent(bool linked);
    // Creates the built-in tools anew for `options_`, and hands the change down.
    void rebuild_builtins();
    // Its nested subagents, through their tools.
    void for_each_nested(const std::function<void(SubAgent&)>& visit) const;

    ToolHooks hooks_;
    uint64_t delegated_in_step_ = 0;
    SubAgentBuiltins builtins_;
    BuiltinToolOptions options_;
    ToolSets tool_sets_{tools, "SubAgent is closed"};
};

}  // namespace tallwick
