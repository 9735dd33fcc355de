// Python callables as tools: the tool that calls one with keyword arguments, and the decorators.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <pybind11/pybind11.h>

#include "core/json.hpp"
#include "tools/tool.hpp"

namespace tallwick {

class FunctionTool final : public Tool {
public:
    // `argument_check`, when not None, is called with the keyword arguments
    // before the callable and returns the ones to call it with; what it raises
    // is the call's error result, and the callable does not run.
    FunctionTool(std::string name, std::string description, Json input_schema, pybind11::object callable,
                 bool read_only, pybind11::object argument_check = pybind11::none());

    std::string name() const override { return name_; }
    Json schema() const override;
    // Calls the callable with the input's entries as keyword arguments; its
    // value, as text, is the result. An awaitable value is awaited on the
    // event loop of the arun driving the step.
    std::optional<ToolResult> run(const ToolCall& call) override;
    // An async tool is awaited through the stepping thread's run, so it never
    // runs on the threads that run read-only calls together.
    bool read_only() const override { return read_only_ && !is_async_; }

    const pybind11::object& callable() const { return callable_; }

private:
    std::string name_;
    std::string description_;
    Json input_schema_;
    pybind11::object callable_;
    bool read_only_;
    bool is_async_;
    pybind11::object argument_check_;
};

// How a function tool's schema is made when none is given.
enum class SchemaStyle {
    // Every parameter typed from its annotation's text, as tools always were.
    Plain,
    // Nested types, enums, optional parameters and docstring descriptions
    // (tallwick._rich_schema), and the input checked against the schema.
    Rich,
};

// A function tool; a schema of None is derived from the callable's signature.
std::shared_ptr<FunctionTool> make_function_tool(pybind11::object func, std::string name, std::string description,
                                                 pybind11::handle schema, bool read_only = false,
                                                 SchemaStyle style = SchemaStyle::Plain);

// The decorator returned by Engine.tool and SubAgent.tool. Applying it calls
// `register_fn` with the function and returns the function unchanged. The
// Python object `owner` (the engine or subagent) is kept alive by the decorator.
pybind11::object make_tool_decorator(pybind11::object owner, const char* doc,
                                     std::function<void(pybind11::object func)> register_fn);

}  // namespace tallwick
