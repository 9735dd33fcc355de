// The limits a confined command runs under: memory, processes, file size and processor time, by cgroup or by resource limit.
#pragma once

#include "sandbox/failure.hpp"

namespace tallwick {

// 0 means no limit of that kind.
struct ResourceLimits {
    unsigned long memory = 0;       // bytes of address space, or of memory where a cgroup keeps it
    unsigned long processes = 0;    // processes at once
    unsigned long file_size = 0;    // bytes of any one file written
    unsigned long cpu_seconds = 0;  // processor seconds of each process
    // Cgroups the engine made for this command alone (nullptr: none); the
    // command's first process joins them, and a cgroup's limit then stands in
    // for the resource limit of the same kind.
    const char* pids_cgroup = nullptr;
    const char* memory_cgroup = nullptr;

    bool any() const { return memory || processes || file_size || cpu_seconds; }
};

// The cgroups' membership files, opened while the launcher may still open
// them (before Landlock): a descriptor each, or -1.
struct CgroupEntries {
    int pids = -1;
    int memory = -1;
    // Joined (and the descriptors closed); each stays >= 0 where that cgroup is kept.
    bool joined = false;
};

// Opens what `limits` names. Refuses a process limit that nothing can keep:
// the kernel does not count a root user's processes against its resource
// limit, so root needs a pids cgroup.
Failure open_cgroup_entries(const ResourceLimits& limits, CgroupEntries& entries);

// Moves the launcher into the cgroups `entries` holds and closes them, so
// that every process it starts is counted there. Done before the file system
// outside the workspace is made read-only: a cgroup file still open for
// writing would keep its mount from becoming read-only.
Failure join_cgroups(CgroupEntries& entries);

// In the command's first process, just before it becomes the shell: joins
// the cgroups and sets the resource limits, which every process it starts
// inherits. Inside the sandbox's own user namespace the process count is the
// sandbox's alone.
Failure enter_resource_limits(const ResourceLimits& limits, const CgroupEntries& entries);

// Reads "NUMBER" into `value`; false unless it is all decimal digits.
bool parse_count(const char* text, unsigned long& value);

}  // namespace tallwick
