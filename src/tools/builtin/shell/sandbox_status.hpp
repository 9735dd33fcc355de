// Whether commands can run sandboxed in this process, and where the sandbox launcher lives.
#pragma once

#include <string>

namespace tallwick {

struct SandboxStatus {
    bool available = false;
    std::string reason;  // why not; empty when available
};

// The kernel must offer Landlock and the launcher must sit beside the module.
SandboxStatus sandbox_status();

// The launcher's path, beside the file this module was loaded from.
const std::string& sandbox_launcher_path();

}  // namespace tallwick
