// A delegated conversation with its own function tools; its final answer
// becomes the result of the parent's tool_use block.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/model.hpp"
#include "engine/conversation.hpp"
#include "engine/tool_hooks.hpp"
#include "engine/tool_registry.hpp"

namespace tallwick {

class Engine;

enum class SubAgentState { Idle = 0, Running = 1 };

class SubAgent {
public:
    SubAgent(std::string description, std::shared_ptr<Model> model);
    ~SubAgent();
    SubAgent(const SubAgent&) = delete;
    SubAgent& operator=(const SubAgent&) = delete;

    // Runs one model response; true when the run is finished (and forwarded).
    // Holds the live parent's call guard throughout, since the finish writes into it.
    bool step(Json content);
    void reset();
    // From any thread. A running step of the subagent stops like a cancelled
    // engine step, and then the delegated run ends; with no step running, a
    // delegated run ends at once. Either way the parent's result for it is
    // "Error: Cancelled". Does nothing when the subagent or its parent is busy
    // with something that is not a step.
    void cancel();
    // Makes `engine` the parent that delegated runs answer to.
    void set_parent(std::weak_ptr<Engine> engine);
    // Ends the delegated run without an answer (its parent fills the result itself).
    void stop_delegation();
    // Delegation from the parent's step `step_number`: the task becomes the only message.
    void start(const std::string& tool_use_id, const std::string& task, uint64_t step_number);

    // The subagent's call guard (see Conversation::CallGuard). It also refuses
    // while the live parent engine is busy, because the parent's step may be
    // the one delegating to this subagent.
    class CallGuard {
    public:
        explicit CallGuard(const SubAgent& agent);

    private:
        Conversation::CallGuard own_;
    };
    // For the engine, which changes a subagent on delegation and on reset.
    void ensure_not_busy() const { conversation.ensure_not_busy(); }
    bool is_running() const { return state == SubAgentState::Running; }
    // Whether the run in progress was delegated by the parent step `step_number`.
    bool is_running_for_step(uint64_t step_number) const { return is_running() && delegated_in_step_ == step_number; }
    std::string repr() const;
    // The parent engine, if it still exists.
    std::shared_ptr<Engine> parent_engine() const { return parent.lock(); }

    // Each one unset here falls back to the parent engine's.
    const ToolHooks& hooks() const { return hooks_; }
    void set_hooks(ToolHooks hooks) { hooks_ = std::move(hooks); }

    // The system prompt of its own conversation: the one given, else its description.
    const std::string& system_prompt() const { return own_system_prompt ? *own_system_prompt : description; }

    std::string description;
    // Unset: the description serves as the system prompt too.
    std::optional<std::string> own_system_prompt;
    std::shared_ptr<Model> model;
    ToolRegistry tools;
    Conversation conversation;
    SubAgentState state = SubAgentState::Idle;
    std::optional<std::string> parent_tool_use_id;
    // Weak: a subagent never keeps its engine alive, and forwards nothing once it is gone.
    std::weak_ptr<Engine> parent;

private:
    void forward_to(Engine* engine, const std::string& text, bool is_error);
    // Ends a delegated run that was cancelled, telling the parent.
    void end_cancelled_run(Engine* engine);

    // While a delegated run is in progress, cancelling the parent reaches this subagent's steps.
    void link_to_parent(bool linked);

    ToolHooks hooks_;
    uint64_t delegated_in_step_ = 0;
};

}  // namespace tallwick
