// The tool interface of the built-in tools and of Python subclasses: name, description, input schema, call.
#pragma once

#include <string>

#include "tools/tool.hpp"

namespace tallwick {

class ToolBase : public Tool {
public:
    std::string name() const override = 0;
    virtual std::string description() const = 0;
    virtual Json input_schema() const = 0;
    // Runs the tool on one input; foreseen failures are reported in the text,
    // anything thrown is turned into an error result by the dispatch.
    virtual std::string call(const Json& input) = 0;

    std::optional<ToolResult> run(const ToolCall& call) override;

    void set_description(std::string text) { description_override_ = std::move(text); }
    std::string effective_description() const;
    // {"name", "description", "input_schema"}, built afresh on every call.
    Json schema() const override;

private:
    std::string description_override_;
};

}  // namespace tallwick
