// Which layers confine a command on this kernel, and whether together they keep every promise of the sandbox.
#pragma once

#include "sandbox/failure.hpp"
#include "sandbox/namespaces.hpp"

namespace tallwick {

struct ConfinementPlan {
    long landlock_abi = 0;
    Namespaces namespaces;
    bool seccomp = false;
    // Landlock refuses ioctls on devices other than the null-like ones (ABI 5).
    bool device_ioctls_refused = false;
    // Landlock keeps signals and abstract Unix sockets inside (ABI 6).
    bool scoped = false;
    // Needed where there is no PID namespace: the launcher follows the
    // command's processes through its own children.
    bool follows_children = false;
    // Why a confined command cannot run here; empty when it can. A missing
    // layer is no reason as long as another keeps its promise.
    Failure refusal;
};

// Enters the namespaces this process can have (so it is called once, by the
// process that goes on to run the command or to report) and checks that the
// layers at hand keep the command away from the host's files, processes,
// terminal and daemons, with or without the network.
ConfinementPlan plan_confinement(bool network);

}  // namespace tallwick
