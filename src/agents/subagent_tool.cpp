// Subagent delegation: the tool the parent model sees, registration with its nesting checks, and the running subagents.
#include "agents/subagent_tool.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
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

using Workspace = std::optional<std::filesystem::path>;

// Whether `path` is `folder` or lies below it. Both are real paths (links and ".." resolved
// when they were given), resolved once more in case a folder was replaced by a link since.
bool lies_within(const std::filesystem::path& path, const std::filesystem::path& folder) {
    std::filesystem::path real_path = std::filesystem::weakly_canonical(path);
    std::filesystem::path real_folder = std::filesystem::weakly_canonical(folder);
    auto folder_end = std::mismatch(real_folder.begin(), real_folder.end(), real_path.begin(), real_path.end()).first;
    return folder_end == real_folder.end();
}

// ValueError unless the workspace of `subagent`, and of each subagent below it, lies within
// what its parent would confine it to: a subagent can only narrow its parent's confinement,
// as with the network. Without a workspace of its own it takes its parent's.
void check_workspaces(const Workspace& parent_workspace, const std::string& name, const SubAgent& subagent) {
    const Workspace& own = subagent.own_workspace();
    if (own && parent_workspace && !lies_within(*own, *parent_workspace)) {
        throw std::invalid_argument("Cannot add subagent '" + name + "': its workspace " + own->string() +
                                    " is outside its parent's workspace " + parent_workspace->string() +
                                    " (a subagent's workspace must lie inside its parent's)");
    }
    const Workspace& effective = own ? own : parent_workspace;
    for (const auto& [nested_name, nested] : named_subagents(subagent.tools)) {
        check_workspaces(effective, name + "/" + nested_name, *nested);
    }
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

std::optional<std::string> SubAgentTool::answered_call() const {
    if (!subagent_->is_running()) return std::nullopt;
    return subagent_->parent_tool_use_id;
}

void SubAgentTool::abandon_step(uint64_t step) {
    if (subagent_->is_running_for_step(step)) subagent_->stop_delegation();
}

void add_subagent(Engine& engine, const std::string& name, std::shared_ptr<SubAgent> subagent) {
    check_placement(nullptr, 1, name, *subagent);
    check_workspaces(engine.builtin_options().workspace, name, *subagent);
    std::weak_ptr<DelegatingAgent> parent = engine.weak_from_this();
    engine.register_tool(ToolSource::SubAgent, adopted(std::move(parent), name, std::move(subagent)));
}

void add_subagent(SubAgent& parent, const std::string& name, std::shared_ptr<SubAgent> subagent) {
    check_placement(&parent, parent.depth() + 1, name, *subagent);
    check_workspaces(parent.builtin_options().workspace, name, *subagent);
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
