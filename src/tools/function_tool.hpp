// The application's functions as tools: the tool that calls one with its input and takes its value as the result.
#pragma once

#include <memory>
#include <string>

#include "core/host_function.hpp"
#include "core/json.hpp"
#include "tools/tool.hpp"

namespace tallwick {

class FunctionTool final : public Tool {
public:
    FunctionTool(std::string name, std::string description, Json input_schema, std::shared_ptr<HostFunction> function,
                 bool read_only);

    std::string name() const override { return name_; }
    Json schema() const override;
    // Calls the function with the input; its value, as text, is the result.
    std::optional<ToolResult> run(const ToolCall& call) override;
    bool read_only() const override { return read_only_; }

    // The function it calls, for the host that made it.
    const HostFunction& function() const { return *function_; }

private:
    std::string name_;
    std::string description_;
    Json input_schema_;
    std::shared_ptr<HostFunction> function_;
    bool read_only_;
};

}  // namespace tallwick
