// The deferred calls of a whole run: an agent's own and those of the delegated runs below it that
// wait for approval, listed with the path of the agent they wait in, found to be answered, and
// stored and restored as one state.
#pragma once

#include <optional>
#include <string>

#include "core/json.hpp"
#include "engine/conversation.hpp"
#include "engine/delegated_run.hpp"
#include "engine/tool_hooks.hpp"
#include "engine/tool_registry.hpp"

namespace tallwick {

// A delegated run in progress, under the name its parent delegated to it by.
struct Delegation {
    std::string name;
    DelegatedRun* run;
};

// The delegated run among `tools`' subagents that answers the parent's call `tool_use_id`.
std::optional<Delegation> delegation_answering(const ToolRegistry& tools, const std::string& tool_use_id);

// Whether a call waits to be resolved in this conversation or in a delegated run below it.
bool waits_for_approval(const Conversation& conversation, const ToolRegistry& tools);

// [{"id", "name", "input", "reason"}] for each waiting call, in block order, a delegated
// run's in the place of the call it answers; each below `path` ("" for the top) also has
// "agent": the path of the subagent it waits in, its names from the top ("outer/inner").
Json waiting_calls(const Conversation& conversation, const ToolRegistry& tools, const std::string& path = "");

// The pending state (see pending_state.hpp) of the conversation, in which the "waiting"
// entry of a delegated run that waits also holds, to take the run up again elsewhere:
//   "agent": the name it was delegated to by, "messages": its conversation so far,
//   "pending": its own pending state, in the same form.
Json exported_state(const Conversation& conversation, const ToolRegistry& tools);

// Puts an exported state back, delegated runs included: every part is checked before
// anything changes (an invalid_argument saying what does not fit, and where).
void restore_state(Conversation& conversation, const ToolRegistry& tools, const Json& state);

// A call waiting to be resolved, with what answering it needs from the agent it waits in.
struct WaitingCall {
    Conversation* conversation;
    const ToolRegistry* tools;
    ToolHooks hooks;
    PendingResult* slot;
    // The delegated run it waits in; null for one of the top conversation's own.
    DelegatedRun* run;
};

// The call `tool_use_id` waiting in the top conversation (agent "") or in the delegated run
// at path `agent`; with no agent given, wherever it waits. nullopt when it waits nowhere;
// an invalid_argument when, with no agent given, it waits in more than one place.
std::optional<WaitingCall> find_waiting_call(Conversation& conversation, const ToolRegistry& tools,
                                             const ToolHooks& hooks, const std::string& tool_use_id,
                                             const std::optional<std::string>& agent);

}  // namespace tallwick
