// Giving the launcher namespaces of its own: a PID namespace for the command's processes, an IPC namespace for its shared memory.
#pragma once

namespace tallwick {

struct Namespaces {
    bool user = false;
    bool pid = false;  // the next child is the first process of a new PID namespace
    bool ipc = false;
    bool mount = false;  // a mount namespace this process may mount in
};

// Enters what this kernel and this process's privileges allow: a new user
// namespace (mapping the caller's own user and group to themselves) with new
// PID and IPC namespaces; failing that, as a privileged process, new PID and
// IPC namespaces alone; failing that, none. Then a mount namespace, where
// either privilege allows one. Which it got is the answer; a
// container that refuses namespaces leaves the other layers to stand in.
Namespaces enter_namespaces();

}  // namespace tallwick
