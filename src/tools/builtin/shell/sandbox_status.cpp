// The sandbox's availability and layers: the kernel's Landlock version, the launcher found from the module's own path, and its report.
#include "tools/builtin/shell/sandbox_status.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "sandbox/landlock_abi.hpp"
#include "sandbox/launcher_protocol.hpp"
#include "tools/builtin/io/file_descriptor.hpp"
#include "tools/builtin/io/read_some.hpp"
#include "tools/builtin/shell/command_cgroup.hpp"
#include "tools/builtin/shell/hidden_places.hpp"

extern char** environ;

namespace tallwick {
namespace {

constexpr const char* kLayerFlags[] = {"user_namespace", "pid_namespace", "ipc_namespace",      "seccomp",
                                       "signal_scope",   "abstract_unix_scope", "device_ioctl"};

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

// What the module can tell without the launcher: Landlock, and whether the launcher is there to ask.
SandboxStatus basic_status() {
    if (landlock_abi_version() < 1) return {false, landlock::unavailable_reason(errno)};
    const std::string& launcher = sandbox_launcher_path();
    if (::access(launcher.c_str(), X_OK) != 0) {
        return {false, "the sandbox launcher " + launcher + " cannot be run: " + std::strerror(errno)};
    }
    return {true, ""};
}

// The launcher's "name value" lines; empty when it cannot be run.
std::string launcher_report() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return "";
    FileDescriptor read_end(ends[0]);
    FileDescriptor write_end(ends[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Its status and control descriptors lead nowhere: a report starts
    // nothing. The pipe first, before anything can take its number.
    bool ready = posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO) == 0 &&
                 posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
                 posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0) == 0 &&
                 posix_spawn_file_actions_addopen(&actions, launcher::kStatusFd, "/dev/null", O_WRONLY, 0) == 0 &&
                 posix_spawn_file_actions_addopen(&actions, launcher::kControlFd, "/dev/null", O_RDONLY, 0) == 0;
    std::string path = sandbox_launcher_path();
    char name[] = "tallwick-sandbox";
    std::string option = launcher::kReportOption;
    char* argv[] = {name, option.data(), nullptr};
    pid_t pid = 0;
    bool started = ready && posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    write_end.reset();
    if (!started) return "";
    std::string lines;
    char chunk[1024];
    for (ssize_t got; (got = read_some(read_end.get(), chunk, sizeof chunk)) > 0;) lines.append(chunk, got);
    int status = 0;
    while (::waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
    return lines;
}

Json parse_report(const std::string& lines) {
    Json report = Json::object();
    std::istringstream input(lines);
    std::string line;
    while (std::getline(input, line)) {
        size_t space = line.find(' ');
        if (space == std::string::npos) continue;
        std::string name = line.substr(0, space);
        std::string value = line.substr(space + 1);
        if (name == "reason") {
            report[name] = value;
        } else if (name == "landlock_abi") {
            report[name] = std::atol(value.c_str());
        } else {
            report[name] = value == "1";
        }
    }
    return report;
}

// How each limit is kept: a cgroup of the command's own where this process
// can make one, else a resource limit. Root's processes are not counted
// against a resource limit, so root needs the cgroup.
void add_resource_limits(Json& report) {
    std::string pids = cgroup_kind(CgroupController::pids);
    std::string memory = cgroup_kind(CgroupController::memory);
    report["resource_limits"] = {{"memory", memory.empty() ? "rlimit" : memory},
                                 {"processes", pids.empty() ? "rlimit" : pids},
                                 {"file_size", "rlimit"},
                                 {"cpu_seconds", "rlimit"}};
    if (pids.empty() && ::getuid() == 0 && report.value("available", false)) {
        report["available"] = false;
        report["reason"] = "the command's process limit cannot be kept: the kernel does not count a root user's "
                           "processes against a resource limit, and no pids cgroup could be made for the command";
    }
}

}  // namespace

const std::string& sandbox_launcher_path() {
    static const std::string path = module_directory() + "/" + launcher::kExecutableName;
    return path;
}

namespace {

// What the file-system view of a command started now keeps: where a mount
// namespace is allowed everything outside the workspace is read-only, else
// only set-id bits and owners are refused; and which secret places it hides.
void add_view_report(Json& report) {
    bool mounts = report.value("mount_namespace", false);
    report["mount_namespace"] = mounts;
    report["outside_workspace"] = mounts ? "read-only" : "set-id bits and chown refused";
    report["hidden"] = hidden_places();
}

}  // namespace

Json sandbox_report() {
    SandboxStatus basic = basic_status();
    Json report = basic.available ? parse_report(launcher_report()) : Json::object();
    if (!report.contains("available")) {
        long abi = landlock_abi_version();
        report = Json::object();
        report["landlock_abi"] = abi < 0 ? 0 : abi;
        for (const char* flag : kLayerFlags) report[flag] = false;
        report["available"] = false;
        report["reason"] = basic.available ? "the sandbox launcher gave no report" : basic.reason;
    }
    add_resource_limits(report);
    report["launcher"] = sandbox_launcher_path();
    add_view_report(report);
    return report;
}

SandboxStatus sandbox_status() {
    SandboxStatus basic = basic_status();
    if (!basic.available) return basic;
    Json report = sandbox_report();
    return {report.value("available", false), report.value("reason", std::string())};
}

}  // namespace tallwick
