// SubAgent: its own step loop over function tools, and forwarding to the parent.
#include "agents/subagent.hpp"

#include <stdexcept>

#include "engine/engine.hpp"

namespace py = pybind11;

namespace tallwick {

SubAgent::SubAgent(std::string text, py::object model_object)
    : description(std::move(text)), model(std::move(model_object)) {}

void SubAgent::reset() {
    messages.clear();
    state = SubAgentState::Idle;
    parent_tool_use_id.reset();
    last_answer.reset();
}

void SubAgent::start(const std::string& tool_use_id, const std::string& task) {
    parent_tool_use_id = tool_use_id;
    messages.clear();
    messages.push_back(Json{{"role", "user"}, {"content", task}});
    state = SubAgentState::Running;
    last_answer.reset();
}

bool SubAgent::step(Json content) {
    Json blocks = normalise_content(std::move(content));
    messages.push_back(Json{{"role", "assistant"}, {"content", blocks}});

    std::vector<const Json*> tool_uses;
    for (const Json& block : blocks) {
        if (block_type(block) == "tool_use") tool_uses.push_back(&block);
    }

    if (!tool_uses.empty()) {
        Json results = Json::array();
        for (const Json* block : tool_uses) {
            auto id_member = block->find("id");
            auto name_member = block->find("name");
            if (id_member == block->end() || name_member == block->end()) {
                throw std::invalid_argument("tool_use block needs both an 'id' and a 'name' member");
            }
            std::string id = id_member->get<std::string>();
            std::string name = name_member->get<std::string>();
            auto input = block->find("input");
            const FunctionToolEntry* entry = find_function_tool(tools, name);
            ToolResult result = entry ? invoke_function_tool(*entry, input == block->end() ? Json::object() : *input)
                                      : ToolResult{"Error: Unknown tool: " + name, true};
            results.push_back(make_tool_result_block(id, result.text, result.is_error));
        }
        messages.push_back(Json{{"role", "user"}, {"content", std::move(results)}});
        return false;
    }

    std::string final_text;
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
        if (block_type(*it) != "text") continue;
        auto text = it->find("text");
        final_text = text == it->end() ? Json(nullptr).get<std::string>() : text->get<std::string>();
        break;
    }
    last_answer = final_text;
    state = SubAgentState::Idle;
    forward_to_parent(final_text);
    return true;
}

void SubAgent::forward_to_parent(const std::string& final_text) {
    std::shared_ptr<Engine> engine = parent.lock();
    if (!engine || !parent_tool_use_id) return;
    for (auto& pending : engine->pending_results) {
        if (pending.tool_use_id == *parent_tool_use_id) {
            pending.content = final_text;
            pending.is_error = false;
        }
    }
    engine->flush_tool_results();
}

Json SubAgent::tool_schemas() const {
    Json schemas = Json::array();
    for (const auto& entry : tools) {
        schemas.push_back(
            Json{{"name", entry.name}, {"description", entry.description}, {"input_schema", entry.input_schema}});
    }
    return schemas;
}

std::string SubAgent::repr() const {
    return "SubAgent(description=" + json_dump(Json(description)) + ", running=" + (is_running() ? "True" : "False") +
           ")";
}

}  // namespace tallwick
