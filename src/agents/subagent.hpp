// A delegated conversation with its own function tools; its final answer
// becomes the result of the parent's tool_use block.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "core/json.hpp"
#include "tools/function_tool.hpp"

namespace tallwick {

class Engine;

enum class SubAgentState { Idle = 0, Running = 1 };

class SubAgent {
public:
    SubAgent(std::string description, pybind11::object model);

    // Runs one model response; true when the run is finished (and forwarded).
    // Holds the live parent's call guard throughout, since the finish writes into it.
    bool step(Json content);
    void reset();
    // Delegation from the parent's step: the task becomes the only message.
    void start(const std::string& tool_use_id, const std::string& task);

    // Re-entrance guard, as the engine's: every entry point from Python holds
    // one, so a call made from one of the subagent's own tools (or from another
    // thread) while it runs is refused with RuntimeError. It also refuses while
    // the live parent engine is busy, because the parent's step may be the one
    // delegating to this subagent.
    class CallGuard {
    public:
        explicit CallGuard(const SubAgent& agent);
        ~CallGuard();
        CallGuard(const CallGuard&) = delete;
        CallGuard& operator=(const CallGuard&) = delete;

    private:
        const SubAgent& agent_;
    };
    // For the engine, which changes a subagent on delegation and on reset.
    void ensure_not_busy() const;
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
    // The tool_result block for one of this step's tool_use blocks.
    Json result_block_for(const Json& tool_use) const;
    static std::string final_text_of(const Json& blocks);
    void forward_to(Engine* engine, const std::string& final_text);

    mutable std::atomic<bool> busy_{false};
};

}  // namespace tallwick
