// Subagent delegation: the tool the parent model sees, registration with its nesting checks, and the running subagents.
#include "agents/subagent_tool.hpp"

#include <algorithm>
#include <stdexcept>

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

// How many levels of subagents `agent` has below itself (0 with none).
int nested_levels(const SubAgent& agent) {
    int levels = 0;
    for (const auto& [name, nested] : named_subagents(agent.tools)) levels = std::max(levels, 1 + nested_levels(*nested));
    return levels;
}

bool holds(const SubAgent& agent, const SubAgent& wanted) {
    for (const auto& [name, nested] : named_subagents(agent.tools)) {
        if (nested.get() == &wanted || holds(*nested, wanted)) return true;
    }
    return false;
}

// ValueError unless `subagent` may go at depth `depth` (1 for the engine's own) under `parent`.
void check_placement(const SubAgent* parent, int depth, const std::string& name, const SubAgent& subagent) {
    if (parent && (parent == &subagent || holds(subagent, *parent))) {
        throw std::invalid_argument("Cannot add subagent '" + name +
                                    "': it would be a subagent of itself (a cycle of subagents)");
    }
    int deepest = depth + nested_levels(subagent);
    if (deepest > kMaxSubAgentDepth) {
        throw std::invalid_argument("Cannot add subagent '" + name + "': subagents nest at most " +
                                    std::to_string(kMaxSubAgentDepth) + " deep below the engine, and this would make " +
                                    std::to_string(deepest));
    }
}

// The tool under which `parent` delegates to `subagent`, which now answers to it.
std::shared_ptr<Tool> adopted(std::weak_ptr<DelegatingAgent> parent, const std::string& name,
                              std::shared_ptr<SubAgent> subagent) {
    subagent->ensure_not_busy();  // a running step keeps writing to the parent it started with
    subagent->set_parent(std::move(parent));
    return std::make_shared<SubAgentTool>(name, std::move(subagent));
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
    check_placement(nullptr, 1, name, *subagent);
    std::weak_ptr<DelegatingAgent> parent = engine.weak_from_this();
    engine.register_tool(ToolSource::SubAgent, adopted(std::move(parent), name, std::move(subagent)));
}

void add_subagent(SubAgent& parent, const std::string& name, std::shared_ptr<SubAgent> subagent) {
    check_placement(&parent, parent.depth() + 1, name, *subagent);
    std::weak_ptr<DelegatingAgent> self = parent.weak_from_this();
    parent.tools.add(ToolSource::SubAgent, adopted(std::move(self), name, std::move(subagent)));
}

std::vector<std::shared_ptr<SubAgent>> active_subagents(const ToolRegistry& tools) {
    std::vector<std::shared_ptr<SubAgent>> running;
    for (const auto& [name, subagent] : named_subagents(tools)) {
        if (subagent->is_running()) running.push_back(subagent);
    }
    return running;
}

std::vector<std::pair<std::string, std::shared_ptr<SubAgent>>> named_subagents(const ToolRegistry& tools) {
    std::vector<std::pair<std::string, std::shared_ptr<SubAgent>>> found;
    for (const auto& tool : tools.of(ToolSource::SubAgent)) {
        const auto& entry = static_cast<const SubAgentTool&>(*tool);
        found.emplace_back(entry.name(), entry.subagent());
    }
    return found;
}

}  // namespace tallwick
