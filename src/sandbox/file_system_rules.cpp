// Landlock ruleset of the sandbox: read and execute outside /dev and the hidden places, change only in the writable places.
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

constexpr uint64_t kRead = landlock::kReadFile | landlock::kReadDir | landlock::kExecute;
constexpr size_t kPathCapacity = 4096;

// The top-level folders a program needs to run, in allow-list mode ("lib" stands for every lib*).
constexpr const char* kSystemFolders[] = {"usr", "bin", "sbin", "etc", "opt", "proc"};
constexpr char kLibraryPrefix[] = "lib";

bool is_system_folder(const char* name) {
    for (const char* folder : kSystemFolders) {
        if (same(name, folder)) return true;
    }
    return starts_with(name, kLibraryPrefix, sizeof kLibraryPrefix - 1);
}

// A failure's subject outlives the walk whose buffers named it.
const char* kept_subject(const char* name) {
    static char subject[kPathCapacity];
    size_t length = length_of(name);
    if (length >= kPathCapacity) length = kPathCapacity - 1;
    for (size_t i = 0; i < length; ++i) subject[i] = name[i];
    subject[length] = '\0';
    return subject;
}

bool is_hidden(const PathList& hidden, const char* path) {
    for (int i = 0; i < hidden.count; ++i) {
        if (same(hidden.paths[i], path)) return true;
    }
    return false;
}

bool holds_hidden(const PathList& hidden, const char* path) {
    for (int i = 0; i < hidden.count; ++i) {
        if (strictly_beneath(hidden.paths[i], path)) return true;
    }
    return false;
}

// Grants reading around hidden places: Landlock can only grant, and a grant
// covers everything beneath, so a folder that holds a hidden place gets no
// grant of its own; each of its entries does, but the hidden ones, and the
// entries that hold hidden places in turn are walked the same way.
class ReadGrants {
public:
    ReadGrants(const Ruleset& ruleset, long abi, const FileSystemView& view, bool list_ancestors)
        : ruleset_(ruleset), abi_(abi), view_(view), list_ancestors_(list_ancestors) {}

    // `path` (absolute) and everything beneath it but the hidden places.
    Failure allow(const char* path) {
        size_t length = length_of(path);
        if (length >= kPathCapacity) return {"the path is too long", path, 0};
        for (size_t i = 0; i <= length; ++i) path_[i] = path[i];
        return allow_current(length, AT_FDCWD, path, false);
    }

    // The root folder: its entries but /dev (whose devices get rules of their
    // own), or in allow-list mode only the system folders.
    Failure allow_root() {
        path_[0] = '/';
        path_[1] = '\0';
        // Listing / can be granted only for everything beneath at once.
        bool list = !view_.only_listed && (list_ancestors_ || view_.hidden.count == 0);
        return walk(1, AT_FDCWD, "/", list, true);
    }

private:
    // path_ holds the path, `length` long; `name` opens it relative to `parent_fd`.
    Failure allow_current(size_t length, int parent_fd, const char* name, bool no_follow) {
        if (is_hidden(view_.hidden, path_)) return {};
        if (holds_hidden(view_.hidden, path_)) return walk(length, parent_fd, name, list_ancestors_, false);
        if (int error = ruleset_.allow_path(parent_fd, name, kRead, abi_, no_follow ? O_NOFOLLOW : 0)) {
            return {"cannot allow reading", kept_subject(name), error};
        }
        return {};
    }

    Failure walk(size_t length, int parent_fd, const char* name, bool list, bool at_root) {
        long opened = kernel::call_with(__NR_openat, parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
        if (kernel::failed(opened)) return at_root ? Failure{"cannot open", "/", static_cast<int>(-opened)} : Failure{};
        int fd = static_cast<int>(opened);
        const char* subject = at_root ? "/" : kept_subject(name);
        Failure failure;
        if (list) {
            if (int error = ruleset_.allow(fd, landlock::kReadDir)) failure = {"cannot allow listing", subject, error};
        }
        alignas(8) char buffer[4096];
        while (!failure) {
            long got = kernel::call_with(__NR_getdents64, fd, buffer, sizeof buffer);
            if (got == -EINTR) continue;
            if (kernel::failed(got)) failure = {"cannot list", subject, static_cast<int>(-got)};
            if (got <= 0) break;
            for (long at = 0; at < got && !failure;) {
                const auto* entry = reinterpret_cast<const DirectoryEntry*>(buffer + at);
                at += entry->length;
                if (same(entry->name, ".") || same(entry->name, "..")) continue;
                if (at_root && (same(entry->name, kDeviceDirectory) ||
                                (view_.only_listed && !is_system_folder(entry->name)))) {
                    continue;
                }
                // A link (/bin -> usr/bin) leads to what another entry covers;
                // followed, one pointing at / or /dev would open it all.
                if (entry->type == kSymbolicLinkType) continue;
                failure = allow_entry(length, fd, entry->name);
            }
        }
        kernel::call(__NR_close, fd);
        path_[length] = '\0';
        return failure;
    }

    Failure allow_entry(size_t length, int directory_fd, const char* name) {
        size_t name_length = length_of(name);
        size_t start = length == 1 ? 1 : length + 1;
        if (start + name_length >= kPathCapacity) return {};
        if (length != 1) path_[length] = '/';
        for (size_t i = 0; i <= name_length; ++i) path_[start + i] = name[i];
        Failure failure = allow_current(start + name_length, directory_fd, name, true);
        path_[length == 1 ? 1 : length] = '\0';
        return failure;
    }

    const Ruleset& ruleset_;
    long abi_;
    const FileSystemView& view_;
    bool list_ancestors_;
    char path_[kPathCapacity];
};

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

Failure add_rules(const Ruleset& ruleset, long abi, const WritablePlaces& writable, const FileSystemView& view,
                  bool list_ancestors) {
    ReadGrants reads(ruleset, abi, view, list_ancestors);
    if (Failure failure = reads.allow_root()) return failure;
    if (view.only_listed) {
        for (int i = 0; i < view.listed.count; ++i) {
            if (Failure failure = reads.allow(view.listed.paths[i])) return failure;
        }
    }
    uint64_t everything = landlock::file_system_rights(abi);
    for (int i = 0; i < writable.count; ++i) {
        if (int error = ruleset.allow(writable.fds[i], everything)) {
            return {"cannot allow writing a directory", nullptr, error};
        }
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

Failure confine_file_system(long abi, const WritablePlaces& writable, const FileSystemView& view, bool list_ancestors) {
    landlock::RulesetAttr attr;
    attr.handled_access_fs = landlock::file_system_rights(abi);
    if (abi >= landlock::kFirstScopedAbi) attr.scoped = landlock::kScopeSignal | landlock::kScopeAbstractUnixSocket;
    long fd = kernel::call_with(__NR_landlock_create_ruleset, &attr, sizeof attr, 0);
    if (kernel::failed(fd)) return {"cannot create a Landlock ruleset", nullptr, static_cast<int>(-fd)};
    Ruleset ruleset(static_cast<int>(fd));

    if (Failure failure = add_rules(ruleset, abi, writable, view, list_ancestors)) return failure;
    long restricted = kernel::call_with(__NR_landlock_restrict_self, ruleset.fd(), 0);
    if (kernel::failed(restricted)) return {"cannot enforce the Landlock ruleset", nullptr, static_cast<int>(-restricted)};
    return {};
}

}  // namespace tallwick
