// Joining the command's cgroups and setting its resource limits, without a C library.
#include "sandbox/resource_limits.hpp"

#include <fcntl.h>

#include "sandbox/system_call.hpp"

namespace tallwick {
namespace {

// As the kernel's struct rlimit64 and RLIMIT_* numbers.
struct Limit {
    unsigned long soft;
    unsigned long hard;
};
constexpr int kCpuLimit = 0;        // RLIMIT_CPU
constexpr int kFileSizeLimit = 1;   // RLIMIT_FSIZE
constexpr int kProcessLimit = 6;    // RLIMIT_NPROC
constexpr int kAddressLimit = 9;    // RLIMIT_AS

constexpr char kCgroupEntry[] = "/cgroup.procs";

// Process 0 in the call means the caller itself, so this must run in the process that is to be
// limited. On failure the negated result becomes the positive errno that the Failure carries.
Failure set_limit(int resource, Limit limit, const char* what) {
    long result = kernel::call_with(__NR_prlimit64, 0, resource, &limit, nullptr);
    if (kernel::failed(result)) return {"cannot set the resource limit", what, static_cast<int>(-result)};
    return {};
}

// DIR/cgroup.procs, write only. `path` has room for the directory and the entry's name.
Failure open_entry(const char* directory, int& fd) {
    char path[4096];
    size_t length = 0;
    for (const char* c = directory; *c != '\0'; ++c) {
        // The size of the entry name, 14, counts its terminating zero. A directory of 4082 bytes
        // just fits, since 4082 + 14 fills all 4096; one byte more is refused here before anything
        // is written past the end.
        if (length + sizeof kCgroupEntry >= sizeof path) return {"the cgroup path is too long", directory};
        path[length++] = *c;
    }
    // The loop runs over the whole array, terminating zero included, so the path needs no separate
    // end.
    for (char c : kCgroupEntry) path[length++] = c;
    long opened = kernel::call_with(__NR_openat, AT_FDCWD, path, O_WRONLY | O_CLOEXEC, 0);
    if (kernel::failed(opened)) return {"cannot open the cgroup", directory, static_cast<int>(-opened)};
    fd = static_cast<int>(opened);
    return {};
}

// "0" names the writer itself.
Failure join(int fd) {
    // A negative descriptor means no cgroup of that kind was asked for, which counts as success.
    if (fd < 0) return {};
    long written = kernel::call_with(__NR_write, fd, "0", 1);
    if (kernel::failed(written)) return {"cannot join the command's cgroup", nullptr, static_cast<int>(-written)};
    kernel::call(__NR_close, fd);
    return {};
}

}  // namespace

Failure join_cgroups(CgroupEntries& entries) {
    if (Failure failure = join(entries.pids)) return failure;
    if (Failure failure = join(entries.memory)) return failure;
    // The closed descriptors keep their old numbers in `entries`. This flag stops
    // enter_resource_limits from writing to them again, while a number >= 0 still tells it that a
    // cgroup keeps that limit.
    entries.joined = true;
    return {};
}

bool parse_count(const char* text, unsigned long& value) {
    value = 0;
    if (*text == '\0') return false;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return false;
        unsigned long digit = static_cast<unsigned long>(*c - '0');
        // Tests before multiplying, so the value cannot wrap. With a 64-bit long,
        // 1844674407370955161 may still take a 5, which gives the largest value, but a 6 is
        // refused.
        if (value > (~0UL - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return true;
}

Failure open_cgroup_entries(const ResourceLimits& limits, CgroupEntries& entries) {
    if (limits.pids_cgroup) {
        if (Failure failure = open_entry(limits.pids_cgroup, entries.pids)) return failure;
    }
    if (limits.memory_cgroup) {
        if (Failure failure = open_entry(limits.memory_cgroup, entries.memory)) return failure;
    }
    bool root = kernel::call(__NR_getuid) == 0;
    if (limits.processes && !limits.pids_cgroup && root) {
        return {"the command's process limit cannot be kept: the kernel does not count a root user's processes "
                "against a resource limit, and no pids cgroup could be made for the command"};
    }
    return {};
}

// Called in the forked child, so the launcher's own limits stay as they were.
Failure enter_resource_limits(const ResourceLimits& limits, const CgroupEntries& entries) {
    if (!entries.joined) {
        if (Failure failure = join(entries.pids)) return failure;
        if (Failure failure = join(entries.memory)) return failure;
    }
    // Soft and hard are equal here, so the command cannot raise its soft limit later.
    if (limits.memory && entries.memory < 0) {
        if (Failure failure = set_limit(kAddressLimit, {limits.memory, limits.memory}, "memory")) return failure;
    }
    // The command's first process counts too, so the limit is one more.
    if (limits.processes && entries.pids < 0) {
        Limit processes{limits.processes + 1, limits.processes + 1};
        if (Failure failure = set_limit(kProcessLimit, processes, "processes")) return failure;
    }
    // No cgroup stands in for this limit or the processor one, so both depend only on being asked
    // for.
    if (limits.file_size) {
        if (Failure failure = set_limit(kFileSizeLimit, {limits.file_size, limits.file_size}, "file_size")) {
            return failure;
        }
    }
    // SIGXCPU at the limit (which a process may catch), SIGKILL a second later.
    if (limits.cpu_seconds) {
        Limit cpu{limits.cpu_seconds, limits.cpu_seconds + 1};
        if (Failure failure = set_limit(kCpuLimit, cpu, "cpu_seconds")) return failure;
    }
    return {};
}

}  // namespace tallwick
