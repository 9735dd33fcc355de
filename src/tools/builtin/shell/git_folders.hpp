// Finding the git folders inside a workspace, whose config, hooks and info a sandboxed command must not change.
#pragma once

#include <string>
#include <vector>

namespace tallwick {

// Every `.git` folder at or below `workspace` (a real path), the git folders
// of submodules kept inside them (`.git/modules/...`), and every `.git` file
// (a linked worktree's or a submodule's pointer to its git folder), as real paths.
// Links are not followed: what they lead to is outside or found anyway.
// Folders of installed packages (node_modules, .venv, .tox, __pycache__) are
// not looked into.
std::vector<std::string> git_folders_in(const std::string& workspace);

}  // namespace tallwick
