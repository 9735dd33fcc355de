// Confining the launcher's file-system changes to a few directories with Landlock.
#pragma once

#include "sandbox/failure.hpp"

namespace tallwick {

// From now on this process and everything it starts may read and execute
// anywhere but create, write, rename and delete only beneath the `count`
// directories `writable` holds (open descriptors) and in the null-like
// devices; where the kernel can (Landlock ABI 6), signals reach only
// processes inside the same confinement. A failure when the kernel cannot
// enforce it.
Failure confine_file_system(const int* writable, int count);

}  // namespace tallwick
