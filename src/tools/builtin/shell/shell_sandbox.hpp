// What confines a Bash command: the workspace it may change, what it may read, and whether it may use the network.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/builtin/shell/sandbox_limits.hpp"

namespace tallwick {

struct ShellSandbox {
    // The command starts here and may change files only here and in a
    // private temporary directory; without it the file system is not confined.
    std::optional<std::string> workspace;
    bool network = true;
    // With a workspace, how much of the machine the command may take.
    SandboxLimits limits;
    // Set: allow-list mode, the command reads only the system folders, the
    // workspace and these (real paths). Either way the secret places stay hidden.
    std::optional<std::vector<std::string>> reads;
    // Whether the command may change .git/config, .git/hooks and .git/info.
    bool git_writes = false;
};

}  // namespace tallwick
