// Child processes as the native code asks its host for them: started with pipes, stopped with their whole group.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace tallwick {

// How to start a child: its command line, environment entries laid over the
// inherited environment, and its working directory.
struct ProcessLaunch {
    std::vector<std::string> command;
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<std::string> cwd;
};

// A child with pipes to its standard input and from its standard output, which
// the native code reads and writes through their descriptors; its standard
// error is the host's. It leads a session of its own, so Ctrl-C at the
// terminal does not reach it.
class ChildProcess {
public:
    // Stops the child if it still runs, even while the host itself is ending.
    virtual ~ChildProcess() = default;
    virtual pid_t id() const = 0;
    // Owned by the child object; valid until stop().
    virtual int input_descriptor() const = 0;
    virtual int output_descriptor() const = 0;
    // How the child ended, once it has (reaping it): its exit status, or the
    // number of the signal that ended it, negated; nullopt while it runs.
    virtual std::optional<int> exit_status() noexcept = 0;
    // Closes its input, ends its whole process group (wrappers such as package
    // runners start the real program as their child) and reaps it, then closes
    // its output. A second call does nothing.
    virtual void stop() noexcept = 0;
};

class ProcessStarter {
public:
    virtual ~ProcessStarter() = default;
    // Throws the host's failure when the child cannot be started.
    virtual std::unique_ptr<ChildProcess> start(const ProcessLaunch& launch) = 0;
};

}  // namespace tallwick
