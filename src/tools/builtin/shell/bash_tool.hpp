// The built-in tool "Bash": one shell command line per call.
#pragma once

#include "tools/tool_base.hpp"

namespace tallwick {

// Stateless: every call starts a fresh /bin/sh in the host's directory and
// environment. The command runs without the interpreter lock.
class BashTool : public ToolBase {
public:
    std::string name() const override;
    std::string description() const override;
    Json input_schema() const override;
    std::string call(const Json& input) override;
    bool runs_without_interpreter() const override { return true; }
};

}  // namespace tallwick
