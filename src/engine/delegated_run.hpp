// A subagent's delegated run as the agent that started it sees it: what the run waits on can then
// be listed, answered and stored from the top of the whole run, however deep it was delegated.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "engine/conversation.hpp"
#include "engine/tool_hooks.hpp"
#include "engine/tool_registry.hpp"

namespace tallwick {

// Implemented by the tool through which a parent delegates to a subagent, so the engine
// reaches the subagent's conversation without knowing subagents.
class DelegatedRun {
public:
    virtual ~DelegatedRun() = default;

    // The parent's tool_use id the run in progress answers; nullopt while no run is in progress.
    virtual std::optional<std::string> answered_call() const = 0;
    virtual Conversation& run_conversation() = 0;
    virtual const Conversation& run_conversation() const = 0;
    // The tools of the run: what its tool sets offered when last refreshed.
    virtual const ToolRegistry& run_tools() const = 0;
    virtual void refresh_run_tools() = 0;
    // The hooks its calls see: its own over its parent's.
    virtual ToolHooks run_hooks() const = 0;
    // Takes up a run stored earlier, answering `tool_use_id` of the parent's step `step`,
    // with the messages it had; its result slots are restored into run_conversation().
    virtual void resume_run(const std::string& tool_use_id, uint64_t step, std::vector<Json> messages) = 0;
};

}  // namespace tallwick
