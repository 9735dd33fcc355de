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
    // Taken once, so the engine that is guarded is the one that is written to.
    std::shared_ptr<Engine> engine = parent.lock();
    std::optional<Engine::CallGuard> parent_guard;
    if (engine) parent_guard.emplace(*engine);

    Json blocks = normalise_content(std::move(content));
    messages.push_back(Json{{"role", "assistant"}, {"content", blocks}});

    std::vector<const Json*> tool_uses;
    for (const Json& block : blocks) {
        if (block_type(block) == "tool_use") tool_uses.push_back(&block);
    }

    if (!tool_uses.empty()) {
        Json results = Json::array();
        for (const Json* block : tool_uses) results.push_back(result_block_for(*block));
        messages.push_back(Json{{"role", "user"}, {"content", std::move(results)}});
        return false;
    }

    std::string final_text = final_text_of(blocks);
    last_answer = final_text;
    state = SubAgentState::Idle;
    forward_to(engine.get(), final_text);
    return true;
}

Json SubAgent::result_block_for(const Json& tool_use) const {
    auto id_member = tool_use.find("id");
    auto name_member = tool_use.find("name");
    if (id_member == tool_use.end() || name_member == tool_use.end()) {
        throw std::invalid_argument("tool_use block needs both an 'id' and a 'name' member");
    }
    std::string id = id_member->get<std::string>();
    std::string name = name_member->get<std::string>();
    auto input = tool_use.find("input");
    const FunctionToolEntry* entry = find_function_tool(tools, name);
    ToolResult result = entry ? invoke_function_tool(*entry, input == tool_use.end() ? Json::object() : *input)
                              : ToolResult{"Error: Unknown tool: " + name, true};
    return make_tool_result_block(id, std::move(result.text), result.is_error);
}

// The text of the last text block; a missing `text` member reads as null and
// fails like any other non-string text.
std::string SubAgent::final_text_of(const Json& blocks) {
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
        if (block_type(*it) != "text") continue;
        auto text = it->find("text");
        return text == it->end() ? Json(nullptr).get<std::string>() : text->get<std::string>();
    }
    return "";
}

void SubAgent::forward_to(Engine* engine, const std::string& final_text) {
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

namespace {

[[noreturn]] void refuse_busy_subagent() {
    throw std::runtime_error(
        "SubAgent is busy: a call into it (such as step()) is still running, so it cannot be used from one of its "
        "tools or from another thread until that call returns");
}

}  // namespace

void SubAgent::ensure_not_busy() const {
    if (busy_.load()) refuse_busy_subagent();
}

SubAgent::CallGuard::CallGuard(const SubAgent& agent) : agent_(agent) {
    bool expected = false;
    if (!agent_.busy_.compare_exchange_strong(expected, true)) refuse_busy_subagent();
    try {
        if (std::shared_ptr<Engine> engine = agent_.parent.lock()) engine->ensure_not_busy();
    } catch (...) {
        agent_.busy_.store(false);
        throw;
    }
}

SubAgent::CallGuard::~CallGuard() { agent_.busy_.store(false); }

}  // namespace tallwick
