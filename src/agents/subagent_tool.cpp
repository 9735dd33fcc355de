// Subagent delegation: the tool the parent model sees, registration, and the running subagents.
#include "agents/subagent_tool.hpp"

#include "engine/engine.hpp"

namespace tallwick {
namespace {

Json subagent_input_schema() {
    return Json{{"type", "object"},
                {"properties", {{"task", {{"type", "string"}, {"description", "Task to delegate to the agent"}}}}},
                {"required", Json::array({"task"})}};
}

// The task handed to a subagent: the input's `task`, or the whole input as text.
std::string subagent_task(const Json& input) {
    if (!input.is_object()) {
        throw Json::type_error::create(306, std::string("cannot use value() with ") + input.type_name(), &input);
    }
    auto task = input.find("task");
    return task == input.end() ? json_dump(input) : task->get<std::string>();
}

}  // namespace

SubAgentTool::SubAgentTool(std::string name, std::shared_ptr<SubAgent> subagent)
    : name_(std::move(name)), subagent_(std::move(subagent)) {}

Json SubAgentTool::schema() const {
    return Json{{"name", name_}, {"description", subagent_->description}, {"input_schema", subagent_input_schema()}};
}

std::optional<ToolResult> SubAgentTool::run(const ToolCall& call) {
    std::string task = subagent_task(call.input);
    if (subagent_->is_running_for_step(call.step)) {
        return ToolResult{"Error: " + name_ +
                              " is busy with another task from this response; call it again after it answers.",
                          true};
    }
    subagent_->ensure_not_busy();
    subagent_->start(call.id, task, call.step);
    return std::nullopt;
}

void SubAgentTool::abandon_step(uint64_t step) {
    if (subagent_->is_running_for_step(step)) subagent_->stop_delegation();
}

void add_subagent(Engine& engine, const std::string& name, std::shared_ptr<SubAgent> subagent) {
    subagent->ensure_not_busy();  // a running step keeps writing to the parent it started with
    subagent->set_parent(engine.weak_from_this());
    engine.register_tool(ToolSource::SubAgent, std::make_shared<SubAgentTool>(name, std::move(subagent)));
}

std::vector<std::shared_ptr<SubAgent>> active_subagents(const Engine& engine) {
    std::vector<std::shared_ptr<SubAgent>> running;
    for (const auto& tool : engine.tools().of(ToolSource::SubAgent)) {
        const auto& subagent = static_cast<const SubAgentTool&>(*tool).subagent();
        if (subagent->is_running()) running.push_back(subagent);
    }
    return running;
}

}  // namespace tallwick
