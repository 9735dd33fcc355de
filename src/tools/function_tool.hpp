// Python callables registered as tools: registration, schema from the signature, invocation.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "engine/tool_result.hpp"
#include "core/json.hpp"

namespace tallwick {

struct FunctionToolEntry {
    std::string name;
    std::string description;
    Json input_schema;
    pybind11::object callable;
};

using FunctionToolTable = std::vector<FunctionToolEntry>;

// Adds (or replaces, moving the name to the end) an entry. A schema of None is
// derived from the callable's signature. Nothing changes if that fails.
void register_function_tool(FunctionToolTable& table, pybind11::object func, std::string name,
                            std::string description, pybind11::handle schema);

Json derive_input_schema(pybind11::handle func);

const FunctionToolEntry* find_function_tool(const FunctionToolTable& table, const std::string& name);

// Calls the callable with the input's entries as keyword arguments.
// KeyboardInterrupt and SystemExit propagate; every other failure is an error result.
ToolResult invoke_function_tool(const FunctionToolEntry& entry, const Json& input);

// The decorator returned by Engine.tool and SubAgent.tool. Applying it calls
// `register_fn` with the function and returns the function unchanged. The
// Python object `owner` (the engine or subagent) is kept alive by the decorator.
pybind11::object make_tool_decorator(pybind11::object owner, const char* doc,
                                     std::function<void(pybind11::object func)> register_fn);

}  // namespace tallwick
