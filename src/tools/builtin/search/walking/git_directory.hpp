// Finding a repository's own directory from the folder that holds its ".git".
#pragma once

#include <optional>
#include <string>

namespace tallwick {

// The text of the repository's info/exclude file, for the directory open as
// `directory_fd` whose ".git" is a folder or a file naming one
// ("gitdir: path"); a linked worktree reads its main repository's. nullopt
// when there is none.
std::optional<std::string> read_repository_excludes(int directory_fd);

}  // namespace tallwick
