// Which directory entry Write and Edit give a file's new content to.
#pragma once

#include <string>

#include "tools/builtin/io/workspace.hpp"

namespace tallwick {

// The entry `path` names, symbolic links followed to their final target so
// that a link stays a link and its target receives the content. Without a
// workspace any path; with one, only beneath it (kOutsideWorkspace otherwise).
// An empty path, one ending in '/' or holding a NUL byte names no file (ENOENT
// or EISDIR).
DirectoryEntry locate_file(const Workspace* workspace, const std::string& path);

}  // namespace tallwick
