// SubAgent: its own step over its tools, its built-in tools' confinement, and forwarding its answer to the parent.
#include "agents/subagent.hpp"

#include <stdexcept>
#include <vector>

#include "agents/sandbox_narrowing.hpp"
#include "agents/subagent_tool.hpp"
#include "engine/engine_errors.hpp"
#include "engine/nested_approvals.hpp"
#include "tools/builtin/builtin_tools.hpp"

namespace tallwick {
namespace {

constexpr const char* kBusySubAgent =
    "SubAgent is busy: a call into it (such as step()) is still running, so it cannot be used from one of its "
    "tools or from another thread until that call returns";

// The tool_use blocks of a response, each of which must name its id and tool.
std::vector<const Json*> complete_tool_uses(const Json& blocks) {
    std::vector<const Json*> tool_uses;
    for (const Json& block : blocks) {
        if (block_type(block) != "tool_use") continue;
        if (!block.contains("id") || !block.contains("name")) {
            throw std::invalid_argument("tool_use block needs both an 'id' and a 'name' member");
        }
        tool_uses.push_back(&block);
    }
    return tool_uses;
}

// The settings of a subagent's built-in tools: its own workspace if it has one,
// else the parent's; the network and git writes only where both allow them; reads only
// where both lists let them; the stricter of each sandbox limit; the rest as the parent's.
BuiltinToolOptions options_under(const BuiltinToolOptions& parent, const SubAgentBuiltins& own) {
    BuiltinToolOptions options = parent;
    if (own.workspace) options.workspace = own.workspace;
    options.network = parent.network && own.network;
    options.sandbox_limits = narrowed(parent.sandbox_limits, own.sandbox_limits);
    options.sandbox_reads = narrowed_reads(parent.sandbox_reads, own.sandbox_reads);
    options.sandbox_git_writes = parent.sandbox_git_writes && own.sandbox_git_writes;
    if (!options.web.http) options.web = own.web;
    return options;
}

}  // namespace

SubAgent::SubAgent(std::string text, std::shared_ptr<Model> model_object, SubAgentBuiltins builtins)
    : description(std::move(text)), model(std::move(model_object)), conversation(kBusySubAgent),
      builtins_(std::move(builtins)) {
    options_.workspace = builtins_.workspace;
    options_.network = builtins_.network;
    options_.web = builtins_.web;
    options_.sandbox_limits = with_defaults(builtins_.sandbox_limits);
    options_.sandbox_reads = builtins_.sandbox_reads;
    // Without a parent nothing grants git writes yet.
    options_.sandbox_git_writes = false;
    rebuild_builtins();
}

SubAgent::~SubAgent() { link_to_parent(false); }

void SubAgent::link_to_parent(bool linked) {
    std::shared_ptr<DelegatingAgent> agent = parent.lock();
    if (!agent) return;
    if (linked) {
        agent->link_cancellation(&conversation.cancellation);
    } else {
        agent->unlink_cancellation(&conversation.cancellation);
    }
}

void SubAgent::set_parent(std::weak_ptr<DelegatingAgent> agent) {
    link_to_parent(false);
    parent = std::move(agent);
    if (is_running()) link_to_parent(true);
    if (std::shared_ptr<DelegatingAgent> live = parent.lock()) {
        options_ = options_under(live->options_for_subagents(), builtins_);
        rebuild_builtins();
    }
}

void SubAgent::rebuild_builtins() {
    if (!builtins_.names.empty()) {
        std::vector<std::shared_ptr<Tool>> fresh;
        for (auto& tool : make_builtin_tools(options_, builtins_.names)) fresh.push_back(std::move(tool));
        tools.replace(ToolSource::Builtin, tools.of(ToolSource::Builtin), fresh, nullptr);
    }
    // A nested subagent without a workspace of its own follows this one's.
    std::weak_ptr<SubAgent> self = weak_from_this();
    if (self.expired()) return;  // still being constructed: it has no nested subagents yet
    for_each_nested([&](SubAgent& nested) { nested.set_parent(self); });
}

void SubAgent::for_each_nested(const std::function<void(SubAgent&)>& visit) const {
    for (const auto& tool : tools.of(ToolSource::SubAgent)) visit(*static_cast<const SubAgentTool&>(*tool).subagent());
}

ToolHooks SubAgent::effective_hooks() const {
    std::shared_ptr<DelegatingAgent> agent = parent.lock();
    return agent ? ToolHooks::layered(hooks_, agent->hooks_for_subagents()) : hooks_;
}

int SubAgent::depth() const {
    std::shared_ptr<DelegatingAgent> agent = parent.lock();
    return agent ? agent->depth() + 1 : 1;
}

bool SubAgent::can_wait_for_approval() const {
    std::shared_ptr<DelegatingAgent> agent = parent.lock();
    return agent && agent->can_wait_for_approval();
}

void SubAgent::require_no_pending() const {
    if (!waits_for_approval(conversation, tools)) return;
    throw PendingCallsError(std::to_string(waiting_calls(conversation, tools).size()) +
                            " tool call(s) of this subagent's run wait to be resolved: answer each with the engine's "
                            "resolve() first");
}

Json SubAgent::tool_schemas() {
    tool_sets_.refresh();
    return tools.schemas();
}

void SubAgent::reset() {
    link_to_parent(false);
    tools.for_each([](Tool& tool) { tool.reset_conversation(); });
    conversation.clear();
    state = SubAgentState::Idle;
    parent_tool_use_id.reset();
}

void SubAgent::stop_delegation() {
    link_to_parent(false);
    state = SubAgentState::Idle;
    parent_tool_use_id.reset();
}

void SubAgent::close() {
    tool_sets_.close();
    tools.for_each([](Tool& tool) { tool.close(); });
}

void SubAgent::cancel() {
    if (conversation.cancellation.request()) return;
    std::vector<std::shared_ptr<Tool>> nested;
    try {
        CallGuard guard(*this);
        nested = tools.snapshot();
    } catch (const std::runtime_error&) {
        return;  // busy with another call: nothing to cancel
    }
    // Outside the guard: a nested subagent ends its run by writing into this one.
    for (const auto& tool : nested) tool->cancel();
    try {
        CallGuard guard(*this);
        std::shared_ptr<DelegatingAgent> agent = parent.lock();
        if (!is_running() || !agent) return;
        std::shared_ptr<void> parent_guard = agent->hold_call_guard();
        end_cancelled_run(agent.get());
    } catch (const std::runtime_error&) {
        // Busy with another call: nothing to cancel.
    }
}

void SubAgent::end_cancelled_run(DelegatingAgent* agent) {
    forward_to(agent, "Error: Cancelled", true);
    stop_delegation();
}

void SubAgent::start(const std::string& tool_use_id, const std::string& task, uint64_t step_number) {
    parent_tool_use_id = tool_use_id;
    conversation.clear();
    conversation.messages.push_back(Json{{"role", "user"}, {"content", task}});
    state = SubAgentState::Running;
    delegated_in_step_ = step_number;
    link_to_parent(true);
}

void SubAgent::resume(const std::string& tool_use_id, uint64_t step_number, std::vector<Json> messages) {
    parent_tool_use_id = tool_use_id;
    conversation.clear();
    conversation.messages = std::move(messages);
    state = SubAgentState::Running;
    delegated_in_step_ = step_number;
    link_to_parent(true);
}

bool SubAgent::step(Json content) {
    // Taken once, so the parent that is guarded is the one that is written to.
    std::shared_ptr<DelegatingAgent> agent = parent.lock();
    std::shared_ptr<void> parent_guard;
    if (agent) parent_guard = agent->hold_call_guard();
    require_no_pending();
    // A deferred call pauses the engine's whole run; outside one nobody could answer it.
    conversation.accepts_deferral = agent && agent->can_wait_for_approval();

    Json blocks = conversation.append_response(std::move(content));
    std::vector<const Json*> tool_uses = complete_tool_uses(blocks);
    if (!tool_uses.empty()) {
        conversation.open_results(tool_uses);
        tool_sets_.refresh();
        bool cancelled = conversation.run_tool_uses(tools, tool_uses, effective_hooks());
        if (!cancelled) return false;
        if (is_running()) end_cancelled_run(agent.get());
        return true;
    }

    std::string final_text = last_text(blocks).value_or("");
    conversation.last_answer = final_text;
    state = SubAgentState::Idle;
    link_to_parent(false);
    forward_to(agent.get(), final_text, false);
    return true;
}

void SubAgent::deliver_late_result(const std::string& tool_use_id, std::string text, bool is_error) {
    conversation.deliver(tool_use_id, std::move(text), is_error, effective_hooks());
    conversation.flush_tool_results();
}

void SubAgent::forward_to(DelegatingAgent* agent, const std::string& text, bool is_error) {
    if (!agent || !parent_tool_use_id) return;
    agent->deliver_late_result(*parent_tool_use_id, text, is_error);
}

std::string SubAgent::repr() const {
    return "SubAgent(description=" + json_dump(Json(description)) + ", running=" + (is_running() ? "True" : "False") +
           ")";
}

// The subagent's own flag is taken first; when the parent turns out busy,
// the member guard gives it back as the constructor throws.
SubAgent::CallGuard::CallGuard(const SubAgent& agent) : own_(agent.conversation) {
    if (std::shared_ptr<DelegatingAgent> parent = agent.parent.lock()) parent->ensure_not_busy();
}

}  // namespace tallwick
