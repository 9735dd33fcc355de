// Python callables as tools: the function tool's callable, and the decorators that register one.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <pybind11/pybind11.h>

#include "tools/function_tool.hpp"

namespace tallwick {

// How a function tool's schema is made when none is given.
enum class SchemaStyle {
    // Every parameter typed from its annotation's text, as tools always were;
    // the arguments given are converted by their annotations (tallwick._tool_arguments).
    Plain,
    // Nested types, enums, optional parameters and docstring descriptions
    // (tallwick._rich_schema), and the whole input checked and converted.
    Rich,
};

// A function tool calling `func`; a schema of None is derived from its signature.
// An async `func` is awaited on the event loop of the tallwick.arun driving the
// step, so it never runs on the threads that run read-only calls together.
std::shared_ptr<FunctionTool> make_function_tool(pybind11::object func, std::string name, std::string description,
                                                 pybind11::handle schema, bool read_only = false,
                                                 SchemaStyle style = SchemaStyle::Plain);

// The Python callable a function tool calls; None for a function that is not a Python one.
pybind11::object python_callable_of(const FunctionTool& tool);

// The decorator returned by Engine.tool and SubAgent.tool. Applying it calls
// `register_fn` with the function and returns the function unchanged. The
// Python object `owner` (the engine or subagent) is kept alive by the decorator.
pybind11::object make_tool_decorator(pybind11::object owner, const char* doc,
                                     std::function<void(pybind11::object func)> register_fn);

// The name and description given to Engine.tool or SubAgent.tool (`owner`: "engine" or
// "subagent"), both texts; a TypeError showing the decorator's use otherwise, such as
// for `@engine.tool` written without its arguments (a function given as the name).
std::pair<std::string, std::string> decorator_texts(pybind11::handle name, pybind11::handle description,
                                                    const char* owner);

}  // namespace tallwick
