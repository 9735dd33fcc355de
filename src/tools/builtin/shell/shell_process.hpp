// Starting /bin/sh for one command and owning the child until it is reaped.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "tools/builtin/io/file_descriptor.hpp"
#include "tools/builtin/shell/sandbox_launch.hpp"

namespace tallwick {

// Starts `/bin/sh -c command` as the leader of a new process group, with its
// standard output and standard error on `output_fd` and standard input on
// /dev/null; the working directory is the host's, the environment
// `environment` (NULL-terminated "NAME=value" entries).
// Returns the child's pid, or nullopt when the shell could not be started.
std::optional<pid_t> spawn_shell(const std::string& command, int output_fd, char* const* environment);

// The same through the sandbox launcher, which confines itself and then
// runs the shell. nullopt with errno set when the launcher cannot be started.
std::optional<pid_t> spawn_sandboxed_shell(SandboxLaunch& launch, int output_fd, char* const* environment);

// The started shell (or the launcher running it). Whatever way the owner
// leaves (a result, a time-out, an exception), the child is reaped: if it is
// still unreaped at destruction it is stopped first, so no zombie and no
// stray command stays.
class ShellChild {
public:
    // `stop`: the write end of a supervising launcher's control pipe, if any.
    explicit ShellChild(pid_t pid, FileDescriptor stop = {}) : pid_(pid), stop_(std::move(stop)) {}
    ~ShellChild();
    ShellChild(const ShellChild&) = delete;
    ShellChild& operator=(const ShellChild&) = delete;

    pid_t pid() const { return pid_; }

    // Ends the command and every process it started: a supervising launcher
    // is told to (it kills them all, wherever they went, then ends), given a
    // moment, and killed; then SIGKILL to the child and every process that
    // stayed in its group.
    void kill_group();

    // The wait status if the shell has already ended (reaping it), else nullopt.
    std::optional<int> try_reap();

    // Blocks until the shell ends and reaps it. nullopt when its status cannot
    // be known (someone else reaped it).
    std::optional<int> reap();

private:
    std::optional<int> wait_for(int options);

    // Waits up to a grace period for a launcher told to stop to end.
    void await_supervisor();

    pid_t pid_;
    FileDescriptor stop_;
    bool reaped_ = false;
};

}  // namespace tallwick
