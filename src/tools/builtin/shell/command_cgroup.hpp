// Cgroups of one sandboxed command: a pids and a memory cgroup where the host lets this process make them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tallwick {

// The controllers a command's cgroup limits.
enum class CgroupController { pids, memory };

// One cgroup for one command under this process's own cgroup of that
// controller (cgroup v2 where the controller is enabled for its children,
// else the v1 hierarchy). Making and removing a cgroup costs a good part of a
// short command's time, so an emptied one waits in a small pool for the next
// command (its limit set anew, its counts read afresh) and is removed at exit.
class CommandCgroup {
public:
    // A cgroup with no process in it, limited to `limit` processes or bytes;
    // nullopt where the host gives this process no such cgroup to make one under.
    static std::optional<CommandCgroup> create(CgroupController controller, uint64_t limit);
    // Whether one can be had here.
    static bool available(CgroupController controller);

    CommandCgroup(CommandCgroup&& other) noexcept
        : controller_(other.controller_), path_(std::move(other.path_)), baseline_(other.baseline_) {
        other.path_.clear();
    }
    CommandCgroup& operator=(CommandCgroup&&) = delete;
    // Back to the pool when its last process has ended and it holds little
    // memory, else removed once its last process has ended.
    ~CommandCgroup();

    const std::string& path() const { return path_; }
    // Whether the limit stopped something since it was handed out: a fork
    // refused, a process killed for memory.
    bool limit_reached() const;

private:
    CommandCgroup(CgroupController controller, std::string path) : controller_(controller), path_(std::move(path)) {}
    unsigned long long events() const;

    CgroupController controller_;
    std::string path_;
    unsigned long long baseline_ = 0;
};

// "cgroup v2", "cgroup v1" or "" (none) for the controller.
std::string cgroup_kind(CgroupController controller);

}  // namespace tallwick
