// The interface every tool implements: name, description, input schema, call.
#pragma once

#include <string>

#include "core/json.hpp"

namespace tallwick {

class ToolBase {
public:
    virtual ~ToolBase() = default;

    virtual std::string name() const = 0;
    virtual std::string description() const = 0;
    virtual Json input_schema() const = 0;
    // Runs the tool on one input; foreseen failures are reported in the text,
    // anything thrown is turned into an error result by the step loop.
    virtual std::string call(const Json& input) = 0;

    // Native tools that never touch Python answer true, so the step loop can
    // let other Python threads run while they work.
    virtual bool runs_without_interpreter() const { return false; }

    void set_description(std::string text) { description_override_ = std::move(text); }
    std::string effective_description() const;
    // {"name", "description", "input_schema"}, built afresh on every call.
    Json schema() const;

private:
    std::string description_override_;
};

}  // namespace tallwick
