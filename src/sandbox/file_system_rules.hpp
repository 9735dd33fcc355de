// Confining the launcher's file-system changes to a few directories with Landlock.
#pragma once

#include "sandbox/failure.hpp"

namespace tallwick {

// The highest Landlock ABI version this kernel offers; 0 when it offers
// none, with `failure` saying why.
long landlock_abi(Failure& failure);

// From now on this process and everything it starts may create, write,
// rename and delete only beneath the `count` directories `writable` holds
// (open descriptors) and in the null-like devices. It may read and execute
// everywhere but in /dev, where only the null-like and random devices are
// open to it: the terminals and pseudo-terminals of the user, shared memory
// and raw devices stay out of reach. Where the kernel can, device ioctls are
// refused outside those devices (ABI 5), and abstract Unix sockets and
// signals reach only processes inside the same confinement (ABI 6).
Failure confine_file_system(long abi, const int* writable, int count);

}  // namespace tallwick
