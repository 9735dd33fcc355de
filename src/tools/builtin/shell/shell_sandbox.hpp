// What confines a Bash command: the workspace it may change, and whether it may use the network.
#pragma once

#include <optional>
#include <string>

#include "tools/builtin/shell/sandbox_limits.hpp"

namespace tallwick {

struct ShellSandbox {
    // The command starts here and may change files only here and in a
    // private temporary directory; without it the file system is not confined.
    std::optional<std::string> workspace;
    bool network = true;
    // With a workspace, how much of the machine the command may take.
    SandboxLimits limits;
};

}  // namespace tallwick
