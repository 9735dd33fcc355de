// The registration functions of the module's classes, called in definition order.
#pragma once

#include <pybind11/pybind11.h>

namespace tallwick {

void bind_tool_base(pybind11::module_& m);
void bind_engine(pybind11::module_& m);
// Adds the MCP members to the Engine class bind_engine made.
void bind_mcp(pybind11::module_& m);
// Creates the SubAgent class without members, so Engine's signatures can name
// it; bind_subagent adds the members afterwards.
void declare_subagent(pybind11::module_& m);
void bind_subagent(pybind11::module_& m);
void bind_tool_hooks(pybind11::module_& m);
// Adds Engine's deferred-call members (resolve, pending_calls, pending_state).
void bind_pending_calls(pybind11::module_& m);
void bind_compact(pybind11::module_& m);
void bind_default_tools(pybind11::module_& m);
void bind_sandbox(pybind11::module_& m);
// Adds Engine._callables, which the package's run loops use.
void bind_run_support(pybind11::module_& m);
// Adds Engine._observe_tool_calls, through which tallwick.instrument traces tool calls.
void bind_tool_call_observer(pybind11::module_& m);
void bind_tool_output(pybind11::module_& m);
// Native failures reach Python as the package's EngineBusy, TurnLimitExceeded and McpError.
void register_error_translation();
// Stops the module's threads among the interpreter's exit functions.
void register_exit_hook();
// Run last: gives every property of every class its name for its error texts.
void name_properties(pybind11::module_& m);

}  // namespace tallwick
