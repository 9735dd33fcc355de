// Cgroups of one sandboxed command: a pids and a memory cgroup where the host lets this process make them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tallwick {

// The controllers a command's cgroup limits.
enum class CgroupController { pids, memory };

// One cgroup made for one command under this process's own cgroup of that
// controller (cgroup v2 where the controller is enabled for its children,
// else the v1 hierarchy), removed when the object goes, once its last
// process has ended.
class CommandCgroup {
public:
    // A fresh cgroup limited to `limit` processes or bytes; nullopt where the
    // host gives this process no such cgroup to make one under.
    static std::optional<CommandCgroup> create(CgroupController controller, uint64_t limit);
    // Whether one can be made here (made and removed at once).
    static bool available(CgroupController controller);

    CommandCgroup(CommandCgroup&& other) noexcept : path_(std::move(other.path_)), events_(std::move(other.events_)) {
        other.path_.clear();
    }
    CommandCgroup& operator=(CommandCgroup&&) = delete;
    ~CommandCgroup();

    const std::string& path() const { return path_; }
    // Whether the limit stopped something: a fork refused, a process killed
    // for memory.
    bool limit_reached() const;

private:
    CommandCgroup(std::string path, std::string events) : path_(std::move(path)), events_(std::move(events)) {}

    std::string path_;
    std::string events_;  // "FILE KEY": the count of times the limit was reached
};

// "cgroup v2", "cgroup v1" or "" (none) for the controller.
std::string cgroup_kind(CgroupController controller);

}  // namespace tallwick
