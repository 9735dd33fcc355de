// The deferred calls of a step as plain JSON: listed for the application, exported, and restored into a fresh engine.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "engine/conversation.hpp"

namespace tallwick {

// The version of the exported form; restore refuses others.
constexpr int kPendingStateFormat = 1;

// [{"id", "name", "input", "reason"}] for each call waiting to be resolved, in block order.
Json pending_calls_of(const std::vector<PendingResult>& results);

// null when no call waits; otherwise {"format": 1, "calls": [...]} with one entry
// per tool_use block of the step, in block order:
//   {"id", "status": "done", "content", "is_error"}            answered
//   {"id", "status": "pending", "name", "input", "reason"}     waiting to be resolved
//   {"id", "status": "running", "name", "input"}               approved, running now
//   {"id", "status": "waiting"}                                 a subagent's delegated run
// A delegated run that itself waits for approvals adds to its "waiting" entry what
// `delegated(id)` gives for it (an object; null for a run that does not wait), and
// makes the state one that waits:
//   {"id", "status": "waiting", "agent", "messages", "pending"}  (see nested_approvals.hpp)
using DelegatedEntry = std::function<Json(const std::string& tool_use_id)>;
Json export_pending_state(const std::vector<PendingResult>& results, const DelegatedEntry& delegated = nullptr);

// The result slots an exported state describes, checked against the conversation
// it belongs to: its last message is the assistant message whose tool_use blocks
// are the state's calls, in order, and each pending call names the tool and holds
// the input of its block. Only "done" and "pending" entries can be restored, and
// "waiting" ones of a delegated run that waits (with an "agent", whose own part the
// caller restores); anything else is an invalid_argument that says why.
std::vector<PendingResult> import_pending_state(const Json& state, const std::vector<Json>& messages);

// Refuses (invalid_argument naming the call) a deferred call whose tool name or
// input is not what the model asked for in the tool_use block of the same id in
// the conversation's last message: only what was shown to be approved may run.
void require_call_as_asked(const std::string& tool_use_id, const DeferredCall& call, const std::vector<Json>& messages);

}  // namespace tallwick
