// Taking the network away from the launcher and everything it starts, with a seccomp filter.
#pragma once

#include "sandbox/failure.hpp"

namespace tallwick {

// From now on socket() succeeds only for local (AF_UNIX) sockets and fails
// with EPERM for every other family, loopback included; io_uring, which could
// open sockets past the filter, is refused too. Needs PR_SET_NO_NEW_PRIVS.
Failure forbid_network();

}  // namespace tallwick
