// The settings an engine hands its built-in tools when it creates them.
#pragma once

#include <filesystem>
#include <optional>

#include "tools/builtin/shell/command_environment.hpp"

namespace tallwick {

struct BuiltinToolOptions {
    // The folder the file tools are confined to and Bash starts in (and is sandboxed to); none by default.
    std::optional<std::filesystem::path> workspace;
    // False keeps WebFetch, WebSearch and sandboxed commands off the network.
    bool network = true;
    // True makes Glob and Grep skip .git and what git's ignore files name.
    bool respect_gitignore = false;
    // Variables every Bash command gets on top of its environment (which,
    // with a workspace, lacks the host's secret-looking variables).
    std::optional<EnvironmentVariables> bash_env;
};

}  // namespace tallwick
