// The settings an engine hands its built-in tools when it creates them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tools/builtin/shell/command_environment.hpp"
#include "tools/builtin/shell/sandbox_limits.hpp"
#include "tools/builtin/web/web_access.hpp"

namespace tallwick {

// Enough for any output a model can use, small enough that a flood of output costs little.
inline constexpr size_t kDefaultMaxOutputBytes = size_t{8} << 20;

// Far beyond the source files an agent edits; a replace_all that would blow a
// file up past it (every "a" made a page long) is refused before it is built.
inline constexpr uint64_t kDefaultMaxEditBytes = uint64_t{64} << 20;

struct BuiltinToolOptions {
    // The folder the file tools are confined to and Bash starts in (and is sandboxed to); none by default.
    std::optional<std::filesystem::path> workspace;
    // False keeps WebFetch, WebSearch and sandboxed commands off the network.
    bool network = true;
    // Set: sandboxed commands read only the system folders, the workspace and
    // these real paths; unset: everything but the secret places.
    std::optional<std::vector<std::string>> sandbox_reads;
    // True lets sandboxed commands change the workspace's .git/config, hooks and info.
    bool sandbox_git_writes = false;
    // True makes Glob and Grep skip .git and what git's ignore files name.
    bool respect_gitignore = false;
    // Variables every Bash command gets on top of its environment (which,
    // with a workspace, lacks the host's secret-looking variables).
    std::optional<EnvironmentVariables> bash_env;
    // The most bytes of a command's output Bash keeps: its beginning and its end.
    size_t max_output_bytes = kDefaultMaxOutputBytes;
    // The largest file Edit makes by growing one; a shrinking edit is never refused.
    uint64_t max_edit_bytes = kDefaultMaxEditBytes;
    // How WebFetch and WebSearch reach the web; without it they answer as with `network` false.
    WebAccess web;
    // What one sandboxed Bash command may take of the machine (with a workspace).
    SandboxLimits sandbox_limits;
};

}  // namespace tallwick
