// The step loop: append the model's response, run its tool_use blocks, append the results.
#include <stdexcept>
#include <unordered_set>

#include <pybind11/pybind11.h>

#include "agents/subagent.hpp"
#include "engine/engine.hpp"
#include "module/python_errors.hpp"
#include "mcp/mcp_client.hpp"

namespace py = pybind11;

namespace tallwick {

// Brings each form a response may take to a list of blocks: a list stays as it is, a string
// becomes one text block, and a single object is wrapped. Anything else, null included, becomes
// one text block with empty text, so step() can iterate without further checks.
Json normalise_content(Json content) {
    if (content.is_array()) return content;
    if (content.is_string()) return Json::array({Json{{"type", "text"}, {"text", std::move(content)}}});
    if (content.is_object()) return Json::array({std::move(content)});
    return Json::array({Json{{"type", "text"}, {"text", ""}}});
}

// A non-object block gives nullopt, which compares unequal to every type name, so callers testing
// != "tool_use" skip it without a separate check.
std::optional<std::string> block_type(const Json& block) {
    if (!block.is_object()) return std::nullopt;
    return block.value("type", std::string());
}

namespace {

// A required string member of a tool_use block; a missing one is a ValueError.
std::string tool_use_member(const Json& block, const char* key) {
    auto it = block.find(key);
    if (it == block.end()) throw std::invalid_argument(std::string("tool_use block has no '") + key + "' member");
    // A member that is present but not a string fails in get with a JSON type error, not with the
    // invalid_argument above.
    return it->get<std::string>();
}

// The task handed to a subagent: the input's `task`, or the whole input as text.
std::string subagent_task(const Json& input) {
    if (!input.is_object()) {
        // Raises the same kind of error that the JSON library's value() gives on a non-object, so
        // null or a list as input is rejected before find is used.
        throw Json::type_error::create(306, std::string("cannot use value() with ") + input.type_name(), &input);
    }
    auto task = input.find("task");
    return task == input.end() ? json_dump(input) : task->get<std::string>();
}

}  // namespace

void Engine::require_open() const {
    if (done) {
        throw std::invalid_argument(
            "Cannot call step() after engine is done. Call reset() to start a new conversation.");
    }
}

bool Engine::step(Json content) {
    require_open();
    Json blocks = normalise_content(std::move(content));
    // `blocks` is copied here, not moved, because tool_uses below points into the local value. It
    // must stay unchanged until the dispatch loop has finished.
    messages.push_back(Json{{"role", "assistant"}, {"content", blocks}});

    std::vector<const Json*> tool_uses;
    std::unordered_set<std::string> seen_ids;
    for (const Json& block : blocks) {
        if (block_type(block) != "tool_use") continue;
        std::string id = tool_use_member(block, "id");
        // Results are matched to calls by id, so two calls with one id could not be told apart.
        // This is checked for all blocks before any tool runs.
        if (!seen_ids.insert(id).second) {
            throw std::invalid_argument("Duplicate tool_use id in single step: " + id);
        }
        tool_uses.push_back(&block);
    }

    if (tool_uses.empty()) {
        done = true;
        // Searches from the end, so the last text block becomes the answer: with texts "a" and "b"
        // it is "b". Without a text block last_answer keeps its earlier value.
        for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
            if (block_type(*it) != "text") continue;
            auto text = it->find("text");
            last_answer = text == it->end() ? Json(nullptr).get<std::string>() : text->get<std::string>();
            break;
        }
        return true;
    }

    pending_results.clear();
    // One empty slot per call, in block order, so that index i below means the same call in both
    // lists. The id is known to exist because tool_use_member has already read it.
    for (const Json* block : tool_uses) pending_results.push_back({(*block)["id"].get<std::string>(), std::nullopt, false});
    ++turn_count;
    // Only steps with tool calls are counted, and a max_turns of 0 means no limit. With a limit of
    // 3, the third such step still runs its tools and the fourth throws before any are dispatched.
    if (max_turns > 0 && turn_count > max_turns) {
        throw std::invalid_argument("Max turns (" + std::to_string(max_turns) + ") exceeded.");
    }

    for (size_t i = 0; i < tool_uses.size(); ++i) {
        const Json& block = *tool_uses[i];
        std::string name = tool_use_member(block, "name");
        auto input = block.find("input");
        std::optional<ToolResult> result =
            dispatch(name, input == block.end() ? Json::object() : *input, pending_results[i].tool_use_id);
        // No result means a subagent took the call. Its slot keeps no content, which makes
        // flush_tool_results hold back the whole step's results.
        if (result) {
            pending_results[i].content = std::move(result->text);
            pending_results[i].is_error = result->is_error;
        }
    }
    flush_tool_results();
    return false;
}

}  // namespace tallwick

namespace tallwick {

// Sources in a fixed order: subagents, built-in tools, ToolBase tools, MCP
// tools, function tools. nullopt means the result arrives later (a subagent).
std::optional<ToolResult> Engine::dispatch(const std::string& name, const Json& input, const std::string& id) {
    // The first source with a matching name wins, so a subagent hides a built-in tool of the same
    // name. Exceptions on this path are not turned into an error result; they leave step().
    for (auto& [agent_name, subagent] : subagents) {
        if (agent_name == name) {
            std::string task = subagent_task(input);
            subagent->ensure_not_busy();
            subagent->start(id, task);
            return std::nullopt;
        }
    }
    if (ToolBase* tool = find_builtin(name)) return run_builtin(*tool, input);
    for (auto& tool : contrib_tools) {
        if (tool->name() == name) return run_contrib(*tool, input);
    }
    for (auto& entry : mcp_tools) {
        if (entry.name == name) return entry.client->call_tool(name, input);
    }
    if (const FunctionToolEntry* entry = find_function_tool(function_tools, name)) {
        return invoke_function_tool(*entry, input);
    }
    // An unknown name is answered as an error result, not thrown, so the model reads it and the
    // conversation can go on.
    return ToolResult{"Error: Unknown tool: " + name, true};
}

ToolBase* Engine::find_builtin(const std::string& name) const {
    for (const auto& tool : builtin_tools) {
        if (tool->name() == name) return tool.get();
    }
    return nullptr;
}

ToolResult Engine::run_builtin(ToolBase& tool, const Json& input) {
    try {
        if (tool.runs_without_interpreter()) {
            // The lock is taken back when this scope ends, also when an exception unwinds it, so
            // the handlers below hold the interpreter when they read a Python error.
            py::gil_scoped_release unlocked;
            return {tool.call(input), false};
        }
        return {tool.call(input), false};
    } catch (py::error_already_set& error) {
        // An interrupt must stop the step, not become text for the model. This handler stands
        // before the std::exception one because error_already_set derives from it and would
        // otherwise be caught there.
        if (is_interrupt(error)) throw;
        return {std::string("Error: ") + error.what(), true};
    } catch (const std::exception& error) {
        return {std::string("Error: ") + error.what(), true};
    } catch (...) {
        return {"Error: unknown exception in builtin tool", true};
    }
}

// Handles failures as run_builtin does, under its own prefix, but keeps the interpreter lock for
// the whole call.
ToolResult Engine::run_contrib(ToolBase& tool, const Json& input) {
    try {
        return {tool.call(input), false};
    } catch (py::error_already_set& error) {
        if (is_interrupt(error)) throw;
        return {std::string("Error (contrib): ") + error.what(), true};
    } catch (const std::exception& error) {
        return {std::string("Error (contrib): ") + error.what(), true};
    } catch (...) {
        return {"Error (contrib): unknown exception", true};
    }
}

// Appends all results as one user message, or nothing while any slot is still open. With calls A
// and B where B went to a subagent, A's result stays in its slot until a later flush finds B
// filled too.
void Engine::flush_tool_results() {
    if (pending_results.empty()) return;
    for (const auto& pending : pending_results) {
        if (!pending.content) return;
    }
    Json blocks = Json::array();
    for (auto& pending : pending_results) {
        // The contents are moved out, which is why the first loop must have seen every slot filled
        // and why the list is cleared right after.
        blocks.push_back(make_tool_result_block(pending.tool_use_id, std::move(*pending.content), pending.is_error));
    }
    messages.push_back(Json{{"role", "user"}, {"content", std::move(blocks)}});
    pending_results.clear();
}

}  // namespace tallwick
