// Python callables as tools: the function tool's callable, and the decorators that register one.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <pybind11/pybind11.h>

#include "tools/function_tool.hpp"

namespace tallwick {

// A function tool calling `func`; a schema of None is derived from its signature.
std::shared_ptr<FunctionTool> make_function_tool(pybind11::object func, std::string name, std::string description,
                                                 pybind11::handle schema, bool read_only = false);

// The decorator returned by Engine.tool and SubAgent.tool. Applying it calls
// `register_fn` with the function and returns the function unchanged. The
// Python object `owner` (the engine or subagent) is kept alive by the decorator.
pybind11::object make_tool_decorator(pybind11::object owner, const char* doc,
                                     std::function<void(pybind11::object func)> register_fn);

}  // namespace tallwick
