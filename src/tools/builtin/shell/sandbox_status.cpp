// The sandbox's availability: the kernel's Landlock version and the launcher found from the module's own path.
#include "tools/builtin/shell/sandbox_status.hpp"

#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sandbox/landlock_abi.hpp"
#include "sandbox/launcher_protocol.hpp"

namespace tallwick {
namespace {

// The folder of the shared object that holds this function, i.e. the module.
std::string module_directory() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&module_directory), &info) == 0 || info.dli_fname == nullptr) return ".";
    std::string path(info.dli_fname);
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The highest Landlock ABI version, or -1 with errno set.
long landlock_abi_version() {
    return ::syscall(SYS_landlock_create_ruleset, nullptr, 0, landlock::kCreateRulesetVersion);
}

}  // namespace

const std::string& sandbox_launcher_path() {
    static const std::string path = module_directory() + "/" + launcher::kExecutableName;
    return path;
}

SandboxStatus sandbox_status() {
    if (landlock_abi_version() < 1) return {false, landlock::unavailable_reason(errno)};
    const std::string& launcher = sandbox_launcher_path();
    if (::access(launcher.c_str(), X_OK) != 0) {
        return {false, "the sandbox launcher " + launcher + " cannot be run: " + std::strerror(errno)};
    }
    return {true, ""};
}

}  // namespace tallwick
