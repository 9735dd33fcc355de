// Preparing the launcher's arguments and status pipe, and reading its refusal afterwards.
#include "tools/builtin/shell/sandbox_launch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <sys/wait.h>

#include "sandbox/launcher_protocol.hpp"
#include "tools/builtin/io/read_some.hpp"
#include "tools/builtin/shell/git_folders.hpp"
#include "tools/builtin/shell/hidden_places.hpp"
#include "tools/builtin/shell/sandbox_status.hpp"

namespace tallwick {
namespace {

constexpr size_t kMaxReasonBytes = 4096;

// Readable to root alone, and root's commands run as root.
constexpr const char* kSystemSecrets[] = {"/etc/shadow", "/etc/gshadow"};

bool within(const std::string& path, const std::string& folder) {
    return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                              (folder == "/" || path[folder.size()] == '/'));
}

// The launcher has no C library to describe its error number, so it sends
// "<errno> <description>" and the description is completed here.
std::string reason_of(const std::string& status) {
    size_t space = status.find(' ');
    if (space == std::string::npos) return status;
    int error = std::atoi(status.substr(0, space).c_str());
    std::string reason = status.substr(space + 1);
    if (error != 0) reason += std::string(": ") + std::strerror(error);
    return reason;
}

}  // namespace

std::optional<SandboxLaunch> SandboxLaunch::prepare(const ShellSandbox& sandbox, const std::string& command,
                                                    std::string& failure) {
    // Non-blocking, so reading it can never wait on a launcher that is somehow
    // still alive; close-on-exec, so no command started from another thread
    // inherits it.
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        failure = std::string("cannot create the status pipe: ") + std::strerror(errno);
        return std::nullopt;
    }
    FileDescriptor read_end(ends[0]);
    FileDescriptor write_end(ends[1]);
    std::optional<PrivateTmpdir> tmpdir = sandbox.workspace ? PrivateTmpdir::create() : std::nullopt;
    if (sandbox.workspace && !tmpdir) {
        failure = std::string("cannot create a private temporary directory: ") + std::strerror(errno);
        return std::nullopt;
    }
    SandboxLaunch launch(std::move(read_end), std::move(write_end), std::move(tmpdir));
    // The launcher supervises a confined command until the engine lets go of
    // this pipe; close-on-exec like the other.
    if (sandbox.workspace) {
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            failure = std::string("cannot create the control pipe: ") + std::strerror(errno);
            return std::nullopt;
        }
        launch.control_read_ = FileDescriptor(ends[0]);
        launch.control_write_ = FileDescriptor(ends[1]);
    }
    if (sandbox.workspace) {
        launch.limits_ = sandbox.limits;
        // One more than the command's: the launcher that supervises it is counted there too.
        if (auto pids = CommandCgroup::create(CgroupController::pids, sandbox.limits.processes + 1)) {
            launch.pids_cgroup_.emplace(std::move(*pids));
        }
        if (auto memory = CommandCgroup::create(CgroupController::memory, sandbox.limits.memory)) {
            launch.memory_cgroup_.emplace(std::move(*memory));
        }
    }
    launch.build_arguments(sandbox, command);
    return launch;
}

FileDescriptor SandboxLaunch::started() {
    status_write_.reset();
    control_read_.reset();
    return std::move(control_write_);
}

const std::string& SandboxLaunch::launcher() const { return sandbox_launcher_path(); }

void SandboxLaunch::build_arguments(const ShellSandbox& sandbox, const std::string& command) {
    arguments_.push_back(launcher::kExecutableName);
    if (sandbox.workspace) {
        arguments_.insert(arguments_.end(), {launcher::kWorkspaceOption, *sandbox.workspace});
        arguments_.insert(arguments_.end(), {launcher::kTmpdirOption, tmpdir_->path()});
        add_limit_arguments();
    }
    if (!sandbox.network) arguments_.push_back(launcher::kNoNetworkOption);
    if (sandbox.workspace) add_view_arguments(sandbox);
    arguments_.insert(arguments_.end(), {launcher::kEndOfOptions, command});
}

void SandboxLaunch::add_limit_arguments() {
    arguments_.insert(arguments_.end(), {launcher::kMemoryOption, std::to_string(limits_.memory)});
    arguments_.insert(arguments_.end(), {launcher::kProcessesOption, std::to_string(limits_.processes)});
    arguments_.insert(arguments_.end(), {launcher::kFileSizeOption, std::to_string(limits_.file_size)});
    if (limits_.cpu_seconds) {
        arguments_.insert(arguments_.end(), {launcher::kCpuSecondsOption, std::to_string(*limits_.cpu_seconds)});
    }
    if (pids_cgroup_) arguments_.insert(arguments_.end(), {launcher::kPidsCgroupOption, pids_cgroup_->path()});
    if (memory_cgroup_) arguments_.insert(arguments_.end(), {launcher::kMemoryCgroupOption, memory_cgroup_->path()});
}

// Read afresh for each command: the secret places and the repositories of
// the workspace may have changed since the last.
void SandboxLaunch::add_view_arguments(const ShellSandbox& sandbox) {
    std::vector<std::string> hidden = hidden_places();
    if (sandbox.reads) {
        for (const char* secret : kSystemSecrets) {
            if (std::string real = existing_real_path(secret); !real.empty()) hidden.push_back(real);
        }
    }
    for (const std::string& place : hidden) {
        // The workspace the application chose wins over a secret place around it.
        if (within(*sandbox.workspace, place)) continue;
        arguments_.insert(arguments_.end(), {launcher::kHideOption, place});
    }
    if (sandbox.reads) {
        arguments_.push_back(launcher::kOnlyListedOption);
        for (const std::string& path : *sandbox.reads) arguments_.insert(arguments_.end(), {launcher::kReadOption, path});
    }
    if (!sandbox.git_writes) {
        for (const std::string& folder : git_folders_in(*sandbox.workspace)) {
            arguments_.insert(arguments_.end(), {launcher::kGitDirOption, folder});
        }
    }
}

char* const* SandboxLaunch::argv() {
    pointers_.clear();
    for (std::string& argument : arguments_) pointers_.push_back(argument.data());
    pointers_.push_back(nullptr);
    return pointers_.data();
}

std::optional<std::string> SandboxLaunch::refusal() const {
    std::string status;
    char chunk[512];
    while (status.size() < kMaxReasonBytes) {
        ssize_t got = read_some(status_read_.get(), chunk, sizeof chunk);
        if (got <= 0) break;
        status.append(chunk, static_cast<size_t>(got));
    }
    if (status.empty()) return std::nullopt;
    return reason_of(status);
}

}  // namespace tallwick

namespace tallwick {

// A cgroup counts what its limit stopped; a resource limit leaves only the
// signal that ended the command, which the shell and the launcher pass on as
// 128 + the signal.
std::optional<std::string> SandboxLaunch::passed_limit(std::optional<int> status) const {
    if (!tmpdir_) return std::nullopt;
    if (pids_cgroup_ && pids_cgroup_->limit_reached()) return passed_limit_message(PassedLimit::processes, limits_);
    if (memory_cgroup_ && memory_cgroup_->limit_reached()) return passed_limit_message(PassedLimit::memory, limits_);
    if (!status) return std::nullopt;
    int code = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    if (code == 128 + SIGXFSZ) return passed_limit_message(PassedLimit::file_size, limits_);
    if (code == 128 + SIGXCPU && limits_.cpu_seconds) return passed_limit_message(PassedLimit::cpu_seconds, limits_);
    return std::nullopt;
}

}  // namespace tallwick
