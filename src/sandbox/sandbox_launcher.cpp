// tallwick-sandbox: confines itself (namespaces, Landlock, seccomp, no capabilities), then runs /bin/sh -c COMMAND under its watch.
//
// It runs without a C library: a statically linked program that needs none
// starts in a fraction of the time the C library's start-up takes, and the
// launcher's start-up is all a sandboxed command pays on top of a plain one.
#include <errno.h>
#include <fcntl.h>
#include <linux/prctl.h>
#include <stddef.h>

#include "sandbox/confinement_plan.hpp"
#include "sandbox/decimal.hpp"
#include "sandbox/freestanding.hpp"
#include "sandbox/failure.hpp"
#include "sandbox/file_system_rules.hpp"
#include "sandbox/file_system_view.hpp"
#include "sandbox/launcher_protocol.hpp"
#include "sandbox/mount_view.hpp"
#include "sandbox/privileges.hpp"
#include "sandbox/resource_limits.hpp"
#include "sandbox/supervision.hpp"
#include "sandbox/system_call.hpp"
#include "sandbox/system_call_filter.hpp"

namespace {

using namespace tallwick;
using namespace tallwick::freestanding;

constexpr char kTmpdirVariable[] = "TMPDIR=";
constexpr size_t kTmpdirVariableLength = sizeof kTmpdirVariable - 1;
constexpr int kStandardOutput = 1;

void write_all(int fd, const char* bytes, size_t count) {
    while (count > 0) {
        long written = kernel::call_with(__NR_write, fd, bytes, count);
        if (written == -EINTR) continue;
        if (written <= 0) return;
        bytes += written;
        count -= static_cast<size_t>(written);
    }
}

void write_text(int fd, const char* text) { write_all(fd, text, length_of(text)); }

// "<errno> <what>[ <subject>]" on the status pipe; the command never runs.
[[noreturn]] void refuse(const Failure& failure) {
    Decimal error(static_cast<unsigned long>(failure.error));
    write_all(launcher::kStatusFd, error.text(), error.length());
    write_text(launcher::kStatusFd, " ");
    write_text(launcher::kStatusFd, failure.what);
    if (failure.subject != nullptr) {
        write_text(launcher::kStatusFd, " ");
        write_text(launcher::kStatusFd, failure.subject);
    }
    exit_with(launcher::kRefusedExitCode);
}

struct Request {
    const char* workspace = nullptr;
    const char* tmpdir = nullptr;
    bool network = true;
    bool report = false;
    const char* command = nullptr;
    ResourceLimits limits;
    FileSystemView view;
};

// One of the limit options and its value, if `option` is one.
bool parse_limit(const char* option, const char* value, ResourceLimits& limits, bool& valid) {
    unsigned long* count = same(option, launcher::kMemoryOption)       ? &limits.memory
                           : same(option, launcher::kProcessesOption)  ? &limits.processes
                           : same(option, launcher::kFileSizeOption)   ? &limits.file_size
                           : same(option, launcher::kCpuSecondsOption) ? &limits.cpu_seconds
                                                                       : nullptr;
    if (count != nullptr) {
        valid = parse_count(value, *count);
        return true;
    }
    const char** cgroup = same(option, launcher::kPidsCgroupOption)     ? &limits.pids_cgroup
                          : same(option, launcher::kMemoryCgroupOption) ? &limits.memory_cgroup
                                                                        : nullptr;
    if (cgroup == nullptr) return false;
    *cgroup = value;
    valid = true;
    return true;
}

// One more path for `list`, or false when there is no room.
bool take_path(PathList& list, int argc, char** argv, int& i) {
    return i + 1 < argc && list.add(argv[++i]);
}

bool parse(int argc, char** argv, Request& request) {
    for (int i = 1; i < argc; ++i) {
        const char* option = argv[i];
        if (same(option, launcher::kEndOfOptions)) {
            request.command = argv[i + 1];
            return i + 2 == argc && !request.report;
        }
        if (same(option, launcher::kNoNetworkOption)) {
            request.network = false;
        } else if (same(option, launcher::kReportOption)) {
            request.report = true;
        } else if (same(option, launcher::kWorkspaceOption) && i + 1 < argc) {
            request.workspace = argv[++i];
        } else if (same(option, launcher::kTmpdirOption) && i + 1 < argc) {
            request.tmpdir = argv[++i];
        } else if (bool valid = false; i + 1 < argc && parse_limit(option, argv[i + 1], request.limits, valid)) {
            if (!valid) return false;
            ++i;
        } else if (same(option, launcher::kOnlyListedOption)) {
            request.view.only_listed = true;
        } else if (same(option, launcher::kHideOption)) {
            if (!take_path(request.view.hidden, argc, argv, i)) return false;
        } else if (same(option, launcher::kReadOption)) {
            if (!take_path(request.view.listed, argc, argv, i)) return false;
        } else if (same(option, launcher::kGitDirOption)) {
            if (!take_path(request.view.git_directories, argc, argv, i)) return false;
        } else {
            return false;
        }
    }
    return request.report;
}

// --- report ---------------------------------------------------------------------------

void report_line(const char* name, const char* value) {
    write_text(kStandardOutput, name);
    write_text(kStandardOutput, " ");
    write_text(kStandardOutput, value);
    write_text(kStandardOutput, "\n");
}

void report_flag(const char* name, bool value) { report_line(name, value ? "1" : "0"); }

[[noreturn]] void report(const Request& request) {
    ConfinementPlan plan = plan_confinement(request.network);
    Decimal abi(static_cast<unsigned long>(plan.landlock_abi));
    report_line("landlock_abi", abi.text());
    report_flag("user_namespace", plan.namespaces.user);
    report_flag("pid_namespace", plan.namespaces.pid);
    report_flag("ipc_namespace", plan.namespaces.ipc);
    report_flag("mount_namespace", plan.namespaces.mount);
    report_flag("seccomp", plan.seccomp);
    report_flag("signal_scope", plan.scoped);
    report_flag("abstract_unix_scope", plan.scoped);
    report_flag("device_ioctl", plan.device_ioctls_refused);
    report_flag("available", !plan.refusal);
    report_line("reason", plan.refusal ? plan.refusal.what : "");
    exit_with(0);
}

// --- confinement ----------------------------------------------------------------------

// Opened once and kept until the rules are in force, so the rule and the
// working directory name the same directory even if its path changes meanwhile.
int open_directory(const char* path) {
    long fd = kernel::call_with(__NR_openat, AT_FDCWD, path, O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    if (kernel::failed(fd)) refuse({"cannot open", path, static_cast<int>(-fd)});
    return static_cast<int>(fd);
}

// Without a mount namespace Landlock alone confines the files: it can grant
// but not take away beneath a grant, so what only a mount keeps must not be
// asked for.
Failure without_mounts(const Request& request) {
    if (request.view.git_directories.count > 0) {
        return {"no mount namespace is allowed here, so the git folders of the workspace (their config, hooks and "
                "info) cannot be kept read-only; sandbox_git_writes=True runs commands without that",
                request.view.git_directories.paths[0]};
    }
    for (int i = 0; i < request.view.hidden.count; ++i) {
        const char* hidden = request.view.hidden.paths[i];
        bool inside = same(hidden, request.workspace) || strictly_beneath(hidden, request.workspace);
        if (inside) return {"no mount namespace is allowed here, so a place inside the workspace cannot be hidden", hidden};
    }
    return {};
}

void confine_files(const Request& request, const ConfinementPlan& plan) {
    if (request.workspace && plan.namespaces.mount) {
        if (Failure failure = build_mount_view(request.workspace, request.tmpdir, request.view)) refuse(failure);
    } else if (request.workspace) {
        if (Failure failure = without_mounts(request)) refuse(failure);
    }
    // After the mounts, so the descriptors name the workspace's writable copy.
    WritablePlaces writable;
    if (request.workspace) {
        writable.fds[writable.count] = open_directory(request.workspace);
        long entered = kernel::call(__NR_fchdir, writable.fds[writable.count]);
        if (kernel::failed(entered)) refuse({"cannot enter", request.workspace, static_cast<int>(-entered)});
        ++writable.count;
    }
    if (request.tmpdir) writable.fds[writable.count++] = open_directory(request.tmpdir);
    // With the covers in place listing a folder that holds a hidden place shows nothing of it.
    if (Failure failure = confine_file_system(plan.landlock_abi, writable, request.view, plan.namespaces.mount)) {
        refuse(failure);
    }
    for (int i = 0; i < writable.count; ++i) kernel::call(__NR_close, writable.fds[i]);
}

// The environment as it came, with TMPDIR naming the private directory.
// `into` has room for one more entry than `environment`, `tmpdir_variable`
// for "TMPDIR=" and the path.
void fill_environment(char** environment, const char* tmpdir, char** into, char* tmpdir_variable) {
    size_t kept = 0;
    for (size_t i = 0; environment[i] != nullptr; ++i) {
        bool replaced = tmpdir && starts_with(environment[i], kTmpdirVariable, kTmpdirVariableLength);
        if (!replaced) into[kept++] = environment[i];
    }
    if (tmpdir) {
        size_t length = length_of(tmpdir);
        for (size_t i = 0; i < kTmpdirVariableLength; ++i) tmpdir_variable[i] = kTmpdirVariable[i];
        for (size_t i = 0; i <= length; ++i) tmpdir_variable[kTmpdirVariableLength + i] = tmpdir[i];
        into[kept++] = tmpdir_variable;
    }
    into[kept] = nullptr;
}

[[noreturn]] void exec_shell(const char* command, char** environment) {
    char shell_name[] = "sh";
    char dash_c[] = "-c";
    char* shell_argv[] = {shell_name, dash_c, const_cast<char*>(command), nullptr};
    kernel::call_with(__NR_execve, "/bin/sh", shell_argv, environment);
    // As when the engine cannot start /bin/sh itself.
    exit_with(127);
}

// Without a workspace only the network is taken away, and the launcher
// becomes the shell.
[[noreturn]] void run_without_network(const Request& request, char** environment) {
    FilterRules rules;
    rules.forbid_network = true;
    if (Failure failure = install_system_call_filter(rules)) refuse(failure);
    exec_shell(request.command, environment);
}

[[noreturn]] void run_confined(const Request& request, char** environment) {
    // Whatever the host left inheritable beyond the launcher's own
    // descriptors is of no use here and must not reach the command.
    kernel::call(__NR_close_range, launcher::kControlFd + 1, ~0U, 0);
    ConfinementPlan plan = plan_confinement(request.network);
    if (plan.refusal) refuse(plan.refusal);
    CgroupEntries cgroups;
    if (Failure failure = open_cgroup_entries(request.limits, cgroups)) refuse(failure);
    if (Failure failure = join_cgroups(cgroups)) refuse(failure);
    confine_files(request, plan);

    FilterRules rules;
    rules.forbid_network = !request.network;
    rules.confine_process_calls = !plan.namespaces.pid;
    rules.forbid_shared_ipc = !plan.namespaces.ipc;
    // Where Landlock refuses device ioctls, a terminal cannot be typed into anyway.
    rules.forbid_terminal_injection = !plan.device_ioctls_refused;
    // Where no read-only mount keeps them unchanged outside the workspace,
    // at least no file becomes set-user-ID and none changes hands.
    rules.forbid_set_id_and_owners = !plan.namespaces.mount;
    // Installing a filter costs a good part of the launcher's own time, so
    // only where some layer must stand in.
    if (rules.any()) {
        if (Failure failure = install_system_call_filter(rules)) refuse(failure);
    }
    if (Failure failure = drop_privileges()) refuse(failure);

    // On the stack, which lasts as long as the launcher does.
    size_t count = 0;
    while (environment[count] != nullptr) ++count;
    auto** shell_environment = static_cast<char**>(__builtin_alloca((count + 2) * sizeof(char*)));
    char* tmpdir_variable = nullptr;
    if (request.tmpdir) {
        tmpdir_variable = static_cast<char*>(__builtin_alloca(kTmpdirVariableLength + length_of(request.tmpdir) + 1));
    }
    fill_environment(environment, request.tmpdir, shell_environment, tmpdir_variable);
    supervise({request.command, shell_environment, &request.limits, cgroups}, plan.namespaces.pid);
}

[[noreturn]] void run(int argc, char** argv, char** environment) {
    // The status pipe must not reach the command: its end of file tells the
    // engine that the command started.
    kernel::call(__NR_fcntl, launcher::kStatusFd, F_SETFD, FD_CLOEXEC);
    kernel::call(__NR_fcntl, launcher::kControlFd, F_SETFD, FD_CLOEXEC);
    Request request;
    if (!parse(argc, argv, request)) {
        refuse({"usage: tallwick-sandbox [--workspace DIR] [--tmpdir DIR] [--no-network] [--memory BYTES] "
                "[--processes N] [--file-size BYTES] [--cpu-seconds N] [--pids-cgroup DIR] [--memory-cgroup DIR] "
                "[--hide PATH]... [--only-listed [--read PATH]...] [--git-dir DIR]... -- COMMAND"});
    }
    // Required for an unprivileged process to confine itself, and it keeps
    // set-user-id programs from gaining rights the sandbox would not see.
    long no_new_privs = kernel::call(__NR_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    if (kernel::failed(no_new_privs)) refuse({"cannot set no_new_privs", nullptr, static_cast<int>(-no_new_privs)});
    if (request.report) report(request);
    if (request.workspace || request.tmpdir) run_confined(request, environment);
    if (!request.network) run_without_network(request, environment);
    exec_shell(request.command, environment);
}

}  // namespace

// Called by _start with the initial stack: argc, argv..., NULL, envp..., NULL.
extern "C" [[noreturn]] __attribute__((used)) void launcher_start(long* stack) {
    int argc = static_cast<int>(stack[0]);
    char** argv = reinterpret_cast<char**>(stack + 1);
    run(argc, argv, argv + argc + 1);
}
