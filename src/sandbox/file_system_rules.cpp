// Landlock ruleset of the sandbox: read and execute everywhere, change only in the writable places.
#include "sandbox/file_system_rules.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sandbox/landlock_abi.hpp"

namespace tallwick {
namespace {

// Devices that commands write to as a matter of course; /dev/tty is missing
// on some systems and cannot be opened without a controlling terminal.
constexpr const char* kNullLikeDevices[] = {"/dev/null", "/dev/zero", "/dev/full", "/dev/tty"};

std::string failure(const char* what, int error) { return std::string(what) + ": " + std::strerror(error); }

class Ruleset {
public:
    explicit Ruleset(int fd) : fd_(fd) {}
    ~Ruleset() { ::close(fd_); }
    Ruleset(const Ruleset&) = delete;
    Ruleset& operator=(const Ruleset&) = delete;

    int fd() const { return fd_; }

    bool allow(int parent_fd, uint64_t rights) const {
        landlock::PathBeneathAttr rule{rights, parent_fd};
        return landlock::add_rule(fd_, rule) == 0;
    }

    // A path that does not exist (or cannot be opened) gets no rule.
    bool allow_path(const char* path, uint64_t rights) const {
        int fd = ::open(path, O_PATH | O_CLOEXEC);
        if (fd < 0) return true;
        bool added = allow(fd, rights);
        int error = errno;
        ::close(fd);
        errno = error;
        return added;
    }

private:
    int fd_;
};

std::optional<std::string> add_rules(const Ruleset& ruleset, long abi, const std::vector<int>& writable) {
    uint64_t everything = landlock::file_system_rights(abi);
    if (!ruleset.allow_path("/", landlock::kReadFile | landlock::kReadDir | landlock::kExecute)) {
        return failure("cannot allow reading the file system", errno);
    }
    for (int directory : writable) {
        if (!ruleset.allow(directory, everything)) return failure("cannot allow writing a directory", errno);
    }
    uint64_t device_rights = landlock::file_rights(abi) & ~landlock::kExecute;
    for (const char* device : kNullLikeDevices) {
        if (!ruleset.allow_path(device, device_rights)) return failure("cannot allow a device", errno);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> confine_file_system(const std::vector<int>& writable) {
    long abi = landlock::abi_version();
    if (abi < 1) return std::string(landlock::unavailable_reason(errno));

    landlock::RulesetAttr attr;
    attr.handled_access_fs = landlock::file_system_rights(abi);
    if (abi >= 6) attr.scoped = landlock::kScopeSignal;
    long fd = landlock::create_ruleset(&attr, sizeof attr, 0);
    if (fd < 0) return failure("cannot create a Landlock ruleset", errno);
    Ruleset ruleset(static_cast<int>(fd));

    if (std::optional<std::string> failed = add_rules(ruleset, abi, writable)) return failed;
    if (landlock::restrict_self(ruleset.fd()) != 0) return failure("cannot enforce the Landlock ruleset", errno);
    return std::nullopt;
}

}  // namespace tallwick
