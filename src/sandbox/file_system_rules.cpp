// Landlock ruleset of the sandbox: read and execute everywhere, change only in the writable places.
#include "sandbox/file_system_rules.hpp"

#include <fcntl.h>

#include "sandbox/landlock_abi.hpp"
#include "sandbox/system_call.hpp"

namespace tallwick {
namespace {

// Devices that commands write to as a matter of course; /dev/tty is missing
// on some systems and cannot be opened without a controlling terminal.
constexpr const char* kNullLikeDevices[] = {"/dev/null", "/dev/zero", "/dev/full", "/dev/tty"};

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

    // A path that does not exist (or cannot be opened) gets no rule.
    int allow_path(const char* path, uint64_t rights) const {
        long fd = kernel::call_with(__NR_openat, AT_FDCWD, path, O_PATH | O_CLOEXEC, 0);
        if (kernel::failed(fd)) return 0;
        int error = allow(static_cast<int>(fd), rights);
        kernel::call(__NR_close, fd);
        return error;
    }

private:
    int fd_;
};

Failure add_rules(const Ruleset& ruleset, long abi, const int* writable, int count) {
    uint64_t everything = landlock::file_system_rights(abi);
    if (int error = ruleset.allow_path("/", landlock::kReadFile | landlock::kReadDir | landlock::kExecute)) {
        return {"cannot allow reading the file system", nullptr, error};
    }
    for (int i = 0; i < count; ++i) {
        if (int error = ruleset.allow(writable[i], everything)) return {"cannot allow writing a directory", nullptr, error};
    }
    uint64_t device_rights = landlock::file_rights(abi) & ~landlock::kExecute;
    for (const char* device : kNullLikeDevices) {
        if (int error = ruleset.allow_path(device, device_rights)) return {"cannot allow the device", device, error};
    }
    return {};
}

}  // namespace

Failure confine_file_system(const int* writable, int count) {
    long abi = kernel::call_with(__NR_landlock_create_ruleset, 0, 0, landlock::kCreateRulesetVersion);
    if (kernel::failed(abi)) return {landlock::unavailable_reason(static_cast<int>(-abi)), nullptr, 0};

    landlock::RulesetAttr attr;
    attr.handled_access_fs = landlock::file_system_rights(abi);
    if (abi >= 6) attr.scoped = landlock::kScopeSignal;
    long fd = kernel::call_with(__NR_landlock_create_ruleset, &attr, sizeof attr, 0);
    if (kernel::failed(fd)) return {"cannot create a Landlock ruleset", nullptr, static_cast<int>(-fd)};
    Ruleset ruleset(static_cast<int>(fd));

    if (Failure failure = add_rules(ruleset, abi, writable, count)) return failure;
    long restricted = kernel::call_with(__NR_landlock_restrict_self, ruleset.fd(), 0);
    if (kernel::failed(restricted)) return {"cannot enforce the Landlock ruleset", nullptr, static_cast<int>(-restricted)};
    return {};
}

}  // namespace tallwick
