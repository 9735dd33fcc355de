// The built-in Edit tool: replaces exact text in a file.
#pragma once

#include "tools/tool_base.hpp"

namespace tallwick {

class EditTool : public ToolBase {
public:
    std::string name() const override;
    std::string description() const override;
    Json input_schema() const override;
    std::string call(const Json& input) override;
    bool runs_without_interpreter() const override { return true; }
};

}  // namespace tallwick
