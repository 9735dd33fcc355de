// The settings an engine hands its built-in tools when it creates them.
#pragma once

#include <filesystem>
#include <optional>

#include "tools/builtin/web/web_access.hpp"

namespace tallwick {

struct BuiltinToolOptions {
    // The folder the file tools are confined to and Bash starts in (and is sandboxed to); none by default.
    std::optional<std::filesystem::path> workspace;
    // False keeps WebFetch, WebSearch and sandboxed commands off the network.
    bool network = true;
    // True makes Glob and Grep skip .git and what git's ignore files name.
    bool respect_gitignore = false;
    // How WebFetch and WebSearch reach the web; without it they answer as with `network` false.
    WebAccess web;
};

}  // namespace tallwick
