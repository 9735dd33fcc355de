// Dropping every capability before the command starts.
#pragma once

#include "sandbox/failure.hpp"

namespace tallwick {

// Empties the bounding, ambient, inheritable, permitted and effective sets
// and locks root's special treatment off, so that not even a process running
// as root (in a container, in CI) keeps or regains a capability by executing
// a program.
Failure drop_privileges();

}  // namespace tallwick
