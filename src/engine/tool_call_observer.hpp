// Who hears how each tool call went: its times, the hooks' decisions and its outcome (for tracing).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "engine/tool_registry.hpp"
#include "tools/tool.hpp"

namespace tallwick {

enum class ToolCallOutcome {
    Ok,         // the tool answered a result
    Error,      // an error result: the tool failed or said so, or no such tool
    Refused,    // the before-hook refused the call (or failed, which refuses it)
    Cancelled,  // the step was cancelled before or while it ran
    Delegated,  // a subagent took it on; its result arrives later (see late_result)
};

// Nanoseconds since the Unix epoch, the time base tracing systems take.
int64_t wall_clock_ns();

// Something a hook decided about the call, and when.
struct ToolHookEvent {
    const char* hook;      // "before_tool" or "after_tool"
    const char* decision;  // run, run_with_input, refuse, failed / kept, replaced, failed
    int64_t at_ns;
};

// One tool call as it ended. The references live as long as the call.
struct ToolCallRecord {
    const std::string& id;
    const std::string& name;
    const Tool* tool;  // null for a name no tool answers to
    ToolSource source;
    const Json& input;
    const ToolResult* result;  // null when delegated
    ToolCallOutcome outcome;
    std::string error_type;  // empty unless the outcome is an error, refusal or cancel
    int64_t started_ns;      // prepared: before the before-hook
    int64_t ended_ns;        // the tool returned, or the call was answered without running
    const std::vector<ToolHookEvent>& hook_events;
};

class ToolCallObserver {
public:
    virtual ~ToolCallObserver() = default;
    // On the thread that steps the conversation, in block order, after the
    // batch's tools have run (so never from the worker threads of parallel calls).
    virtual void tool_call_ended(const ToolCallRecord& record) = 0;
    // The result of a delegated call arrived (its subagent finished, failed or was cancelled).
    virtual void late_result(const std::string& tool_use_id, const ToolResult& result, ToolCallOutcome outcome,
                             int64_t ended_ns) = 0;
};

// The process's observer, or null. Unobserved, a tool call pays one pointer
// load for all of this. An observer must outlive every call that may have
// loaded it: hosts install one that lives as long as the process.
ToolCallObserver* tool_call_observer();
void observe_tool_calls(ToolCallObserver* observer);

// The outcome of a result that arrived later: the engine's cancel text marks a cancel.
ToolCallOutcome late_outcome(const ToolResult& result);

}  // namespace tallwick
