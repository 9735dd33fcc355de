// Whether commands can run sandboxed in this process, which layers confine them, and where the sandbox launcher lives.
#pragma once

#include <string>

#include "core/json.hpp"

namespace tallwick {

struct SandboxStatus {
    bool available = false;
    std::string reason;  // why not; empty when available
};

// The kernel must offer Landlock, the launcher must sit beside the module,
// and the layers this kernel and process allow must together keep a
// confined command (with the network on) from the host's files, processes,
// terminal and daemons.
SandboxStatus sandbox_status();

// Each layer of confinement a command would get here, as the launcher finds
// them: {"landlock_abi": 7, "user_namespace": true, "pid_namespace": true,
// "ipc_namespace": true, "seccomp": true, "signal_scope": true,
// "abstract_unix_scope": true, "device_ioctl": true, "available": true,
// "reason": "", "launcher": PATH}.
Json sandbox_report();

// The launcher's path, beside the file this module was loaded from.
const std::string& sandbox_launcher_path();

}  // namespace tallwick
