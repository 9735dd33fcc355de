// A delegated conversation with its own function tools; its final answer
// becomes the result of the parent's tool_use block.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "module/json_value.hpp"
#include "tools/function_tool.hpp"

namespace tallwick {

class Engine;

enum class SubAgentState { Idle = 0, Running = 1 };

class SubAgent {
public:
    SubAgent(std::string description, pybind11::object model);

    // Runs one model response; true when the run is finished (and forwarded).
    bool step(Json content);
    void reset();
    // Delegation from the parent's step: the task becomes the only message.
    void start(const std::string& tool_use_id, const std::string& task);
    bool is_running() const { return state == SubAgentState::Running; }
    Json tool_schemas() const;
    std::string repr() const;
    // The parent engine, if it still exists.
    std::shared_ptr<Engine> parent_engine() const { return parent.lock(); }

    std::string description;
    pybind11::object model;
    FunctionToolTable tools;
    SubAgentState state = SubAgentState::Idle;
    std::vector<Json> messages;
    std::optional<std::string> parent_tool_use_id;
    std::optional<std::string> last_answer;
    // Weak: a subagent never keeps its engine alive, and forwards nothing once it is gone.
    std::weak_ptr<Engine> parent;

private:
    void forward_to_parent(const std::string& final_text);
};

}  // namespace tallwick
