// Spawning the shell without copying the host's memory, and reaping it.
#include "tools/builtin/shell/shell_process.hpp"

#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <csignal>

#include "sandbox/launcher_protocol.hpp"
#include "tools/builtin/io/file_descriptor.hpp"

namespace tallwick {
namespace {

// posix_spawn starts the child without duplicating the host's page tables, so
// the cost stays the same whether the host holds megabytes or gigabytes.
class SpawnSetup {
public:
    // Standard input is /dev/null: the host's own input (a pipe, a terminal)
    // is not the command's to read, and a command that reads it would
    // swallow what the host is given or wait until the time-out.
    SpawnSetup(int output_fd, int status_fd, int control_fd = -1) {
        posix_spawn_file_actions_init(&actions_);
        posix_spawnattr_init(&attributes_);
        // In this order, so an output descriptor that is number 0 in a host
        // without standard input is duplicated before /dev/null takes its place.
        ok_ = posix_spawn_file_actions_adddup2(&actions_, output_fd, STDOUT_FILENO) == 0 &&
              posix_spawn_file_actions_adddup2(&actions_, output_fd, STDERR_FILENO) == 0 &&
              (status_fd < 0 || posix_spawn_file_actions_adddup2(&actions_, status_fd, launcher::kStatusFd) == 0) &&
              (control_fd < 0 || posix_spawn_file_actions_adddup2(&actions_, control_fd, launcher::kControlFd) == 0) &&
              posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
              set_attributes() == 0;
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attributes_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    bool ok() const { return ok_; }
    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attributes() const { return &attributes_; }

private:
    // The child leads its own group before it runs anything, so a kill of the
    // group always reaches it. Python ignores SIGPIPE and SIGXFSZ for itself;
    // commands get their default actions back, so `yes | head` ends quietly.
    int set_attributes() {
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigaddset(&defaults, SIGXFSZ);
        if (int rc = posix_spawnattr_setpgroup(&attributes_, 0)) return rc;
        if (int rc = posix_spawnattr_setsigdefault(&attributes_, &defaults)) return rc;
        return posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
    }

    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
    bool ok_ = false;
};

// A descriptor on one of the numbers the child's descriptors are set up on
// would be overwritten before it is duplicated; such a one is copied above them.
bool move_above_launcher_descriptors(int& fd, FileDescriptor& copy) {
    if (fd < 0 || fd > launcher::kControlFd) return true;
    copy = FileDescriptor(fcntl(fd, F_DUPFD_CLOEXEC, launcher::kControlFd + 1));
    if (!copy) return false;
    fd = copy.get();
    return true;
}

}  // namespace

std::optional<pid_t> spawn_shell(const std::string& command, int output_fd, char* const* environment) {
    SpawnSetup setup(output_fd, -1);
    if (!setup.ok()) return std::nullopt;
    char shell_name[] = "sh";
    char dash_c[] = "-c";
    char* argv[] = {shell_name, dash_c, const_cast<char*>(command.c_str()), nullptr};
    pid_t pid = 0;
    // On failure the C library has already reaped the short-lived child.
    if (posix_spawn(&pid, "/bin/sh", setup.actions(), setup.attributes(), argv, environment) != 0) return std::nullopt;
    return pid;
}

std::optional<pid_t> spawn_sandboxed_shell(SandboxLaunch& launch, int output_fd, char* const* environment) {
    FileDescriptor status_copy;
    FileDescriptor control_copy;
    int status_fd = launch.status_write_fd();
    int control_fd = launch.control_read_fd();
    if (!move_above_launcher_descriptors(status_fd, status_copy) ||
        !move_above_launcher_descriptors(control_fd, control_copy)) {
        return std::nullopt;
    }
    SpawnSetup setup(output_fd, status_fd, control_fd);
    if (!setup.ok()) return std::nullopt;
    pid_t pid = 0;
    int failed = posix_spawn(&pid, launch.launcher().c_str(), setup.actions(), setup.attributes(), launch.argv(),
                             environment);
    if (failed != 0) {
        errno = failed;
        return std::nullopt;
    }
    return pid;
}

ShellChild::~ShellChild() {
    if (reaped_) return;
    kill_group();
    reap();
}

void ShellChild::kill_group() {
    if (stop_) {
        stop_.reset();
        await_supervisor();
    }
    killpg(pid_, SIGKILL);
    // The shell itself too, in case the command moved it to another group.
    kill(pid_, SIGKILL);
}

void ShellChild::await_supervisor() {
    // The launcher kills and reaps the command's processes in milliseconds;
    // should it not end in this time, it is killed outright (its PID
    // namespace then ends with it).
    constexpr int kGraceMs = 5000;
    FileDescriptor exit_fd(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)));
    if (!exit_fd) return;
    pollfd entry{exit_fd.get(), POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGraceMs);
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0 || poll(&entry, 1, static_cast<int>(left)) != -1 || errno != EINTR) return;
    }
}

std::optional<int> ShellChild::try_reap() { return wait_for(WNOHANG); }

std::optional<int> ShellChild::reap() { return wait_for(0); }

std::optional<int> ShellChild::wait_for(int options) {
    if (reaped_) return std::nullopt;
    for (;;) {
        int status = 0;
        pid_t result = waitpid(pid_, &status, options);
        if (result == pid_) {
            reaped_ = true;
            return status;
        }
        if (result == 0) return std::nullopt;
        if (errno == EINTR) continue;
        // ECHILD: reaped elsewhere (os.wait() in the host, or SIGCHLD ignored).
        reaped_ = true;
        return std::nullopt;
    }
}

}  // namespace tallwick
