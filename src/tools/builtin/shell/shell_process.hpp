// Starting /bin/sh for one command and owning the child until it is reaped.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "tools/builtin/shell/sandbox_launch.hpp"

namespace tallwick {

// Starts `/bin/sh -c command` as the leader of a new process group, with its
// standard output and standard error on `output_fd` and standard input on
// /dev/null; the environment and the working directory are the host's.
// Returns the child's pid, or nullopt when the shell could not be started.
std::optional<pid_t> spawn_shell(const std::string& command, int output_fd);

// The same through the sandbox launcher, which confines itself and then
// becomes the shell. nullopt with errno set when the launcher cannot be started.
std::optional<pid_t> spawn_sandboxed_shell(SandboxLaunch& launch, int output_fd);

// The started shell. Whatever way the owner leaves (a result, a time-out, an
// exception), the child is reaped: if it is still unreaped at destruction its
// whole process group is killed first, so no zombie and no stray command stays.
class ShellChild {
public:
    explicit ShellChild(pid_t pid) : pid_(pid) {}
    ~ShellChild();
    ShellChild(const ShellChild&) = delete;
    ShellChild& operator=(const ShellChild&) = delete;

    pid_t pid() const { return pid_; }

    // SIGKILL to the shell and every process that stayed in its group.
    void kill_group() const;

    // The wait status if the shell has already ended (reaping it), else nullopt.
    std::optional<int> try_reap();

    // Blocks until the shell ends and reaps it. nullopt when its status cannot
    // be known (someone else reaped it).
    std::optional<int> reap();

private:
    std::optional<int> wait_for(int options);

    pid_t pid_;
    bool reaped_ = false;
};

}  // namespace tallwick
