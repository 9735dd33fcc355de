// SubAgent: its own step over function tools, and forwarding its answer to the parent.
#include "agents/subagent.hpp"

#include <stdexcept>
#include <vector>

#include "engine/engine.hpp"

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

}  // namespace

SubAgent::SubAgent(std::string text, std::shared_ptr<Model> model_object)
    : description(std::move(text)), model(std::move(model_object)), conversation(kBusySubAgent) {}

SubAgent::~SubAgent() { link_to_parent(false); }

void SubAgent::link_to_parent(bool linked) {
    std::shared_ptr<Engine> engine = parent.lock();
    if (!engine) return;
    if (linked) {
        engine->link_cancellation(&conversation.cancellation);
    } else {
        engine->unlink_cancellation(&conversation.cancellation);
    }
}

void SubAgent::set_parent(std::weak_ptr<Engine> engine) {
    link_to_parent(false);
    parent = std::move(engine);
    if (is_running()) link_to_parent(true);
}

void SubAgent::reset() {
    link_to_parent(false);
    conversation.clear();
    state = SubAgentState::Idle;
    parent_tool_use_id.reset();
}

void SubAgent::stop_delegation() {
    link_to_parent(false);
    state = SubAgentState::Idle;
    parent_tool_use_id.reset();
}

void SubAgent::cancel() {
    if (conversation.cancellation.request()) return;
    try {
        CallGuard guard(*this);
        std::shared_ptr<Engine> engine = parent.lock();
        if (!is_running() || !engine) return;
        Engine::CallGuard parent_guard(*engine);
        end_cancelled_run(engine.get());
    } catch (const std::runtime_error&) {
        // Busy with another call: nothing to cancel.
    }
}

void SubAgent::end_cancelled_run(Engine* engine) {
    forward_to(engine, "Error: Cancelled", true);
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

bool SubAgent::step(Json content) {
    // Taken once, so the engine that is guarded is the one that is written to.
    std::shared_ptr<Engine> engine = parent.lock();
    std::optional<Engine::CallGuard> parent_guard;
    if (engine) parent_guard.emplace(*engine);

    Json blocks = conversation.append_response(std::move(content));
    std::vector<const Json*> tool_uses = complete_tool_uses(blocks);
    if (!tool_uses.empty()) {
        conversation.open_results(tool_uses);
        bool cancelled =
            conversation.run_tool_uses(tools, tool_uses, engine ? ToolHooks::layered(hooks_, engine->hooks()) : hooks_);
        if (!cancelled) return false;
        if (is_running()) end_cancelled_run(engine.get());
        return true;
    }

    std::string final_text = last_text(blocks).value_or("");
    conversation.last_answer = final_text;
    state = SubAgentState::Idle;
    link_to_parent(false);
    forward_to(engine.get(), final_text, false);
    return true;
}

void SubAgent::forward_to(Engine* engine, const std::string& text, bool is_error) {
    if (!engine || !parent_tool_use_id) return;
    engine->deliver_late_result(*parent_tool_use_id, text, is_error);
}

std::string SubAgent::repr() const {
    return "SubAgent(description=" + json_dump(Json(description)) + ", running=" + (is_running() ? "True" : "False") +
           ")";
}

// The subagent's own flag is taken first; when the parent turns out busy,
// the member guard gives it back as the constructor throws.
SubAgent::CallGuard::CallGuard(const SubAgent& agent) : own_(agent.conversation) {
    if (std::shared_ptr<Engine> engine = agent.parent.lock()) engine->ensure_not_busy();
}

}  // namespace tallwick
