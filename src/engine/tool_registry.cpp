// The engine's tool tables: registration, names, schemas and description overrides.
#include <algorithm>
#include <stdexcept>

#include "agents/subagent.hpp"
#include "engine/engine.hpp"
#include "mcp/mcp_client.hpp"

namespace tallwick {
namespace {

Json subagent_input_schema() {
    return Json{{"type", "object"},
                {"properties", {{"task", {{"type", "string"}, {"description", "Task to delegate to the agent"}}}}},
                {"required", Json::array({"task"})}};
}

Json schema_record(const std::string& name, const std::string& description, const Json& input_schema) {
    return Json{{"name", name}, {"description", description}, {"input_schema", input_schema}};
}

}  // namespace

void Engine::register_tool(std::shared_ptr<ToolBase> tool) {
    std::string name = tool->name();
    std::erase_if(contrib_tools, [&](const std::shared_ptr<ToolBase>& existing) { return existing->name() == name; });
    contrib_tools.push_back(std::move(tool));
}

void Engine::add_subagent(const std::string& name, std::shared_ptr<SubAgent> subagent) {
    subagent->ensure_not_busy();  // a running step keeps writing to the parent it started with
    subagent->parent = weak_from_this();
    std::erase_if(subagents, [&](const auto& entry) { return entry.first == name; });
    subagents.emplace_back(name, std::move(subagent));
}

std::vector<std::shared_ptr<SubAgent>> Engine::active_subagents() const {
    std::vector<std::shared_ptr<SubAgent>> running;
    for (const auto& [name, subagent] : subagents) {
        if (subagent->is_running()) running.push_back(subagent);
    }
    return running;
}

std::vector<std::string> Engine::tool_names() const {
    std::vector<std::string> names;
    for (const auto& tool : builtin_tools) names.push_back(tool->name());
    for (const auto& tool : contrib_tools) names.push_back(tool->name());
    for (const auto& entry : function_tools) names.push_back(entry.name);
    for (const auto& [name, subagent] : subagents) names.push_back(name);
    for (const auto& entry : mcp_tools) names.push_back(entry.name);
    return names;
}

Json Engine::tool_schemas(bool include_builtins) const {
    Json schemas = Json::array();
    if (include_builtins) {
        for (const auto& tool : builtin_tools) schemas.push_back(tool->schema());
    }
    for (const auto& tool : contrib_tools) schemas.push_back(tool->schema());
    for (const auto& entry : function_tools) {
        schemas.push_back(schema_record(entry.name, entry.description, entry.input_schema));
    }
    for (const auto& [name, subagent] : subagents) {
        schemas.push_back(schema_record(name, subagent->description, subagent_input_schema()));
    }
    for (const auto& entry : mcp_tools) {
        schemas.push_back(schema_record(entry.name, entry.description, entry.input_schema));
    }
    return schemas;
}

void Engine::set_tool_description(const std::string& tool_name, std::string description) {
    for (auto& tool : builtin_tools) {
        if (tool->name() == tool_name) {
            tool->set_description(std::move(description));
            return;
        }
    }
    throw std::invalid_argument("Unknown builtin tool: " + tool_name);
}

std::string Engine::get_tool_description(const std::string& tool_name) const {
    for (const auto& tool : builtin_tools) {
        if (tool->name() == tool_name) return tool->effective_description();
    }
    throw std::invalid_argument("Unknown builtin tool: " + tool_name);
}

}  // namespace tallwick
