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
    FunctionTool(std::string name, std::string description, Json input_schema, pybind11::object callable,
                 bool read_only);

    std::string name() const override { return name_; }
    Json schema() const override;
    // Calls the callable with the input's entries as keyword arguments; its
    // value, as text, is the result.
    std::optional<ToolResult> run(const ToolCall& call) override;
    bool read_only() const override { return read_only_; }

private:
    std::string name_;
    std::string description_;
    Json input_schema_;
    pybind11::object callable_;
    bool read_only_;
};

// A function tool; a schema of None is derived from the callable's signature.
std::shared_ptr<FunctionTool> make_function_tool(pybind11::object func, std::string name, std::string description,
                                                 pybind11::handle schema, bool read_only = false);

// The decorator returned by Engine.tool and SubAgent.tool. Applying it calls
// `register_fn` with the function and returns the function unchanged. The
// Python object `owner` (the engine or subagent) is kept alive by the decorator.
pybind11::object make_tool_decorator(pybind11::object owner, const char* doc,
                                     std::function<void(pybind11::object func)> register_fn);

}  // namespace tallwick
