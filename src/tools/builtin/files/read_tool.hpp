// The built-in Read tool: a numbered window of a file's lines.
#pragma once

#include "tools/tool_base.hpp"

namespace tallwick {

class ReadTool : public ToolBase {
public:
    std::string name() const override;
    std::string description() const override;
    Json input_schema() const override;
    std::string call(const Json& input) override;
    bool runs_without_interpreter() const override { return true; }
    bool read_only() const override { return true; }
};

}  // namespace tallwick
