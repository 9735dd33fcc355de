// Confining the launcher's file-system changes to a few directories with Landlock.
#pragma once

#include "sandbox/failure.hpp"
#include "sandbox/file_system_view.hpp"

namespace tallwick {

// The highest Landlock ABI version this kernel offers; 0 when it offers
// none, with `failure` saying why.
long landlock_abi(Failure& failure);

// Open descriptors of the directories a command may change.
struct WritablePlaces {
    int fds[2];
    int count = 0;
};

// From now on this process and everything it starts may create, write,
// rename and delete only beneath the `writable` directories and in the
// null-like devices. It may read and execute everywhere but in /dev and the
// view's hidden places (in allow-list mode: only in the system folders, the
// listed paths and the writable directories); of /dev only the null-like and
// random devices are open to it: the terminals and pseudo-terminals of the
// user, shared memory and raw devices stay out of reach. Folders that hold a
// hidden place can be listed only with `list_ancestors` (a grant to list one
// covers everything beneath it, so that is for when something else keeps the
// hidden places' contents unlisted). Where the kernel can, device ioctls are
// refused outside those devices (ABI 5), and abstract Unix sockets and
// signals reach only processes inside the same confinement (ABI 6).
Failure confine_file_system(long abi, const WritablePlaces& writable, const FileSystemView& view, bool list_ancestors);

}  // namespace tallwick
