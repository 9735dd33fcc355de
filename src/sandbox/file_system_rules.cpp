// Landlock ruleset of the sandbox: read and execute outside /dev, change only in the writable places.
#include "sandbox/file_system_rules.hpp"

#include <fcntl.h>

#include "sandbox/freestanding.hpp"
#include "sandbox/landlock_abi.hpp"
#include "sandbox/system_call.hpp"

namespace tallwick {
namespace {

using namespace freestanding;

// Devices that commands write to as a matter of course.
constexpr const char* kWritableDevices[] = {"/dev/null", "/dev/zero", "/dev/full"};
// Devices that commands read as a matter of course.
constexpr const char* kReadableDevices[] = {"/dev/random", "/dev/urandom"};
// Everything else in /dev stays closed: a terminal of the user could be read
// (keystrokes, passwords) or typed into, shared memory read.
constexpr char kDeviceDirectory[] = "dev";
constexpr unsigned char kSymbolicLinkType = 10;  // DT_LNK

struct DirectoryEntry {
    uint64_t inode;
    int64_t offset;
    unsigned short length;
    unsigned char type;
    char name[1];  // as long as the record's length says
};

class Ruleset {
public:
    explicit Ruleset(int fd) : fd_(fd) {}
    ~Ruleset() { kernel::call(__NR_close, fd_); }
    Ruleset(const Ruleset&) = delete;
    Ruleset& operator=(const Ruleset&) = delete;

    int fd() const { return fd_; }

    // 0, or the kernel's error number.
    int allow(int parent_fd, uint64_t rights) const {
        landlock::PathBeneathAttr rule{rights, parent_fd};
        long result = kernel::call_with(__NR_landlock_add_rule, fd_, landlock::kRulePathBeneath, &rule, 0);
        return kernel::failed(result) ? static_cast<int>(-result) : 0;
    }

    // A path that does not exist (or cannot be opened) gets no rule. A file
    // is given only the rights that apply to files.
    int allow_path(int directory_fd, const char* path, uint64_t rights, long abi, int flags = 0) const {
        long fd = kernel::call_with(__NR_openat, directory_fd, path, O_PATH | O_CLOEXEC | flags, 0);
        if (kernel::failed(fd)) return 0;
        int error = allow(static_cast<int>(fd), rights);
        if (error == EINVAL) error = allow(static_cast<int>(fd), rights & landlock::file_rights(abi));
        kernel::call(__NR_close, fd);
        return error;
    }

private:
    int fd_;
};

// Reading and executing beneath every entry of the root directory but /dev;
// listing directories everywhere (a rule on / itself can grant nothing less).
Failure allow_reading_outside_devices(const Ruleset& ruleset, long abi) {
    constexpr uint64_t kRead = landlock::kReadFile | landlock::kReadDir | landlock::kExecute;
    long root = kernel::call_with(__NR_openat, AT_FDCWD, "/", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (kernel::failed(root)) return {"cannot open", "/", static_cast<int>(-root)};
    int root_fd = static_cast<int>(root);
    Failure failure;
    if (int error = ruleset.allow(root_fd, landlock::kReadDir)) failure = {"cannot allow listing", "/", error};
    alignas(8) char buffer[4096];
    while (!failure) {
        long got = kernel::call_with(__NR_getdents64, root_fd, buffer, sizeof buffer);
        if (got == -EINTR) continue;
        if (kernel::failed(got)) failure = {"cannot list", "/", static_cast<int>(-got)};
        if (got <= 0) break;
        for (long at = 0; at < got && !failure;) {
            const auto* entry = reinterpret_cast<const DirectoryEntry*>(buffer + at);
            at += entry->length;
            if (same(entry->name, ".") || same(entry->name, "..") || same(entry->name, kDeviceDirectory)) continue;
            // A link at the top (/bin -> usr/bin) leads to what another entry
            // covers; followed, one pointing at / or /dev would open it all.
            if (entry->type == kSymbolicLinkType) continue;
            if (int error = ruleset.allow_path(root_fd, entry->name, kRead, abi, O_NOFOLLOW)) {
                failure = {"cannot allow reading", entry->name, error};
            }
        }
    }
    kernel::call(__NR_close, root_fd);
    return failure;
}

Failure allow_devices(const Ruleset& ruleset, long abi) {
    uint64_t write_rights = landlock::file_rights(abi) & ~landlock::kExecute;
    for (const char* device : kWritableDevices) {
        if (int error = ruleset.allow_path(AT_FDCWD, device, write_rights, abi)) {
            return {"cannot allow the device", device, error};
        }
    }
    uint64_t read_rights = write_rights & ~(landlock::kWriteFile | landlock::kTruncate);
    for (const char* device : kReadableDevices) {
        if (int error = ruleset.allow_path(AT_FDCWD, device, read_rights, abi)) {
            return {"cannot allow the device", device, error};
        }
    }
    return {};
}

Failure add_rules(const Ruleset& ruleset, long abi, const int* writable, int count) {
    if (Failure failure = allow_reading_outside_devices(ruleset, abi)) return failure;
    uint64_t everything = landlock::file_system_rights(abi);
    for (int i = 0; i < count; ++i) {
        if (int error = ruleset.allow(writable[i], everything)) return {"cannot allow writing a directory", nullptr, error};
    }
    return allow_devices(ruleset, abi);
}

}  // namespace

long landlock_abi(Failure& failure) {
    long abi = kernel::call_with(__NR_landlock_create_ruleset, 0, 0, landlock::kCreateRulesetVersion);
    if (!kernel::failed(abi)) return abi;
    failure = {landlock::unavailable_reason(static_cast<int>(-abi)), nullptr, 0};
    return 0;
}

Failure confine_file_system(long abi, const int* writable, int count) {
    landlock::RulesetAttr attr;
    attr.handled_access_fs = landlock::file_system_rights(abi);
    if (abi >= landlock::kFirstScopedAbi) attr.scoped = landlock::kScopeSignal | landlock::kScopeAbstractUnixSocket;
    long fd = kernel::call_with(__NR_landlock_create_ruleset, &attr, sizeof attr, 0);
    if (kernel::failed(fd)) return {"cannot create a Landlock ruleset", nullptr, static_cast<int>(-fd)};
    Ruleset ruleset(static_cast<int>(fd));

    if (Failure failure = add_rules(ruleset, abi, writable, count)) return failure;
    long restricted = kernel::call_with(__NR_landlock_restrict_self, ruleset.fd(), 0);
    if (kernel::failed(restricted)) return {"cannot enforce the Landlock ruleset", nullptr, static_cast<int>(-restricted)};
    return {};
}

}  // namespace tallwick
