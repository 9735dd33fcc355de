// The seccomp filter of the sandbox: which system calls a command is refused, built for the layers at hand.
#pragma once

#include "sandbox/failure.hpp"

namespace tallwick {

struct FilterRules {
    // socket() only for local stream (and sequenced-packet) sockets, no
    // connect() at all and no local datagram pairs, so nothing beyond the
    // sandbox is reachable, loopback and the host's Unix sockets included.
    bool forbid_network = false;
    // Limits, priorities, scheduling and I/O priorities only for the caller
    // itself (pid 0): without a PID namespace of its own the command could
    // name the host's processes.
    bool confine_process_calls = false;
    // No System V IPC and POSIX message queues: without an IPC namespace of
    // its own they would outlive the command and reach the host's.
    bool forbid_shared_ipc = false;
    // No typing into a terminal (TIOCSTI, TIOCLINUX).
    bool forbid_terminal_injection = false;
    // No set-user-ID or set-group-ID bit by chmod, and no chown at all.
    bool forbid_set_id_and_owners = false;

    bool any() const {
        return forbid_network || confine_process_calls || forbid_shared_ipc || forbid_terminal_injection ||
               forbid_set_id_and_owners;
    }
};

// Installs the filter on this process and everything it starts; io_uring,
// which could perform calls past it, and foreign calling conventions are
// always refused. Needs PR_SET_NO_NEW_PRIVS.
Failure install_system_call_filter(const FilterRules& rules);

}  // namespace tallwick
