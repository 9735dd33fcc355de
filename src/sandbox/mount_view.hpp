// The command's own view of the mounts: everything outside the writable places read-only, hidden places covered, git traps pinned.
#pragma once

#include "sandbox/failure.hpp"
#include "sandbox/file_system_view.hpp"

namespace tallwick {

// In the mount namespace this process has just entered (with the privilege
// to mount in it), before Landlock takes that privilege away:
// - every mount becomes read-only but the workspace and the temporary
//   directory, so no permission bit, owner, extended attribute or time stamp
//   outside them can change, whatever the command's user;
// - each hidden place gets an empty cover nobody may open, list or change;
// - each git folder is pinned (it cannot be renamed or removed, so another
//   cannot take its place) and its config, hooks and info are read-only,
//   made first where missing so that none can appear; a .git file (pointing
//   at a git folder elsewhere) is read-only itself.
// Nothing of this reaches the host: the mounts are made private first.
Failure build_mount_view(const char* workspace, const char* tmpdir, const FileSystemView& view);

}  // namespace tallwick
