// Taking the network away from the launcher and everything it starts, with a seccomp filter.
#pragma once

#include <optional>
#include <string>

namespace tallwick {

// From now on socket() succeeds only for local (AF_UNIX) sockets and fails
// with EPERM for every other family, loopback included; io_uring, which could
// open sockets past the filter, is refused too. Needs PR_SET_NO_NEW_PRIVS.
// nullopt on success, else why the kernel refused the filter.
std::optional<std::string> forbid_network();

}  // namespace tallwick
