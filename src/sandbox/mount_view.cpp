// Building the command's mount view with the file-descriptor mount calls, so no path can be swapped for a link meanwhile.
#include "sandbox/mount_view.hpp"

#include <errno.h>
#include <fcntl.h>
#include <linux/stat.h>
#include <stdint.h>

#include "sandbox/system_call.hpp"

namespace tallwick {
namespace {

using namespace freestanding;

// The kernel's stable values, spelled out as landlock_abi.hpp does: older
// system headers may lack them.
constexpr unsigned long kMountRecursive = 16384;          // MS_REC
constexpr unsigned long kMountPrivate = 1UL << 18;        // MS_PRIVATE
constexpr unsigned kOpenTreeClone = 1;                    // OPEN_TREE_CLONE
constexpr unsigned kAtEmptyPath = 0x1000;                 // AT_EMPTY_PATH
constexpr unsigned kAtRecursive = 0x8000;                 // AT_RECURSIVE
constexpr unsigned kMoveFromEmptyPath = 0x4;              // MOVE_MOUNT_F_EMPTY_PATH
constexpr unsigned kMoveToEmptyPath = 0x40;               // MOVE_MOUNT_T_EMPTY_PATH
constexpr uint64_t kReadOnly = 0x1;                       // MOUNT_ATTR_RDONLY
constexpr uint64_t kNoSetId = 0x2;                        // MOUNT_ATTR_NOSUID
constexpr uint64_t kNoDevices = 0x4;                      // MOUNT_ATTR_NODEV
constexpr uint64_t kNoExecution = 0x8;                    // MOUNT_ATTR_NOEXEC
constexpr unsigned kFsConfigSetString = 1;                // FSCONFIG_SET_STRING
constexpr unsigned kFsConfigCreate = 6;                   // FSCONFIG_CMD_CREATE
constexpr uint64_t kResolveNoSymbolicLinks = 0x04;        // RESOLVE_NO_SYMLINKS
constexpr uint64_t kResolveBeneath = 0x08;                // RESOLVE_BENEATH
constexpr unsigned kFileTypeMask = 0170000;
constexpr unsigned kDirectoryType = 0040000;

// The covers' names inside the cover file system; neither may be opened by anyone.
constexpr char kCoverDirectory[] = "d";
constexpr char kCoverFile[] = "f";
// What in a git folder the host's git runs or obeys later.
constexpr const char* kTrapDirectories[] = {"hooks", "info"};
constexpr char kTrapConfig[] = "config";

struct MountAttributes {
    uint64_t set;
    uint64_t clear;
    uint64_t propagation;
    uint64_t user_namespace_fd;
};

struct OpenHow {
    uint64_t flags;
    uint64_t mode;
    uint64_t resolve;
};

void close_fd(long fd) {
    if (fd >= 0) kernel::call(__NR_close, fd);
}

long set_attributes(int fd, const char* path, unsigned flags, uint64_t set, uint64_t clear) {
    MountAttributes attributes{set, clear, 0, 0};
    return kernel::call_with(__NR_mount_setattr, fd, path, flags, &attributes, sizeof attributes);
}

// A copy of the mounts at `target_fd` (with those beneath it), mounted over
// it; the copy's descriptor, or -errno.
long mount_copy_over(int target_fd) {
    long tree = kernel::call_with(__NR_open_tree, target_fd, "", kOpenTreeClone | O_CLOEXEC | kAtEmptyPath | kAtRecursive);
    if (kernel::failed(tree)) return tree;
    long moved = kernel::call_with(__NR_move_mount, tree, "", target_fd, "", kMoveFromEmptyPath | kMoveToEmptyPath);
    if (kernel::failed(moved)) {
        close_fd(tree);
        return moved;
    }
    return tree;
}

long open_path(int directory_fd, const char* path, int flags) {
    return kernel::call_with(__NR_openat, directory_fd, path, O_PATH | O_CLOEXEC | flags, 0);
}

// The copies made writable again once everything is read-only.
struct WritableCopies {
    long fds[2 + PathList::kCapacity];
    int count = 0;

    ~WritableCopies() {
        for (int i = 0; i < count; ++i) close_fd(fds[i]);
    }
};

Failure copy_writable(const char* path, WritableCopies& copies) {
    long fd = open_path(AT_FDCWD, path, O_DIRECTORY);
    if (kernel::failed(fd)) return {"cannot open", path, static_cast<int>(-fd)};
    long copy = mount_copy_over(static_cast<int>(fd));
    close_fd(fd);
    if (kernel::failed(copy)) return {"cannot mount", path, static_cast<int>(-copy)};
    copies.fds[copies.count++] = copy;
    return {};
}

// The folder is made where missing; the config is made empty where missing,
// which git reads as no settings at all.
void make_missing_traps(int git_fd) {
    for (const char* name : kTrapDirectories) kernel::call_with(__NR_mkdirat, git_fd, name, 0755);
    long config = kernel::call_with(__NR_openat, git_fd, kTrapConfig, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    close_fd(config);
}

Failure make_read_only_copy(int git_fd, const char* name, const char* git_path) {
    long fd = open_path(git_fd, name, O_NOFOLLOW);
    if (kernel::failed(fd)) return {"cannot keep read-only the git folder's", name, static_cast<int>(-fd)};
    long copy = mount_copy_over(static_cast<int>(fd));
    close_fd(fd);
    if (kernel::failed(copy)) return {"cannot keep read-only the git folder", git_path, static_cast<int>(-copy)};
    close_fd(copy);  // read-only with everything else
    return {};
}

bool is_directory(int fd);

// A git folder somewhere below the workspace, reached without following any
// link, so a folder swapped for a link to elsewhere cannot be made writable.
Failure pin_git_folder(int workspace_fd, const char* workspace, const char* git_path, WritableCopies& copies) {
    if (!strictly_beneath(git_path, workspace)) return {"the git folder is not inside the workspace", git_path, 0};
    const char* relative = git_path + length_of(workspace) + 1;
    OpenHow how{O_PATH | O_CLOEXEC, 0, kResolveBeneath | kResolveNoSymbolicLinks};
    long fd = kernel::call_with(__NR_openat2, workspace_fd, relative, &how, sizeof how);
    if (fd == -ENOENT || fd == -ENOTDIR || fd == -ELOOP || fd == -EXDEV) return {};  // gone, or a link now
    if (kernel::failed(fd)) return {"cannot open", git_path, static_cast<int>(-fd)};
    bool folder = is_directory(static_cast<int>(fd));
    long copy = mount_copy_over(static_cast<int>(fd));
    close_fd(fd);
    if (kernel::failed(copy)) return {"cannot mount", git_path, static_cast<int>(-copy)};
    // A .git file (a linked worktree's or a submodule's) names where its git
    // folder is: read-only, so it cannot be pointed at one the command made.
    if (!folder) {
        close_fd(copy);
        return {};
    }
    copies.fds[copies.count++] = copy;
    int git_fd = static_cast<int>(copy);
    make_missing_traps(git_fd);
    for (const char* name : kTrapDirectories) {
        if (Failure failure = make_read_only_copy(git_fd, name, git_path)) return failure;
    }
    return make_read_only_copy(git_fd, kTrapConfig, git_path);
}

// A small read-only file system holding one folder and one file with no
// permission for anyone; copies of them cover the hidden places.
long make_covers() {
    long context = kernel::call_with(__NR_fsopen, "tmpfs", 1 /* FSOPEN_CLOEXEC */);
    if (kernel::failed(context)) return context;
    long result = kernel::call_with(__NR_fsconfig, context, kFsConfigSetString, "mode", "0700", 0);
    if (!kernel::failed(result)) result = kernel::call_with(__NR_fsconfig, context, kFsConfigCreate, nullptr, nullptr, 0);
    long mount = kernel::failed(result) ? result
                                        : kernel::call_with(__NR_fsmount, context, 1 /* FSMOUNT_CLOEXEC */,
                                                            kNoSetId | kNoDevices | kNoExecution);
    close_fd(context);
    if (kernel::failed(mount)) return mount;
    kernel::call_with(__NR_mkdirat, mount, kCoverDirectory, 0);
    close_fd(kernel::call_with(__NR_openat, mount, kCoverFile, O_WRONLY | O_CREAT | O_CLOEXEC, 0));
    result = set_attributes(static_cast<int>(mount), "", kAtEmptyPath | kAtRecursive, kReadOnly, 0);
    if (kernel::failed(result)) {
        close_fd(mount);
        return result;
    }
    return mount;
}

bool is_directory(int fd) {
    struct statx status {};
    long result = kernel::call_with(__NR_statx, fd, "", kAtEmptyPath, STATX_TYPE, &status);
    return !kernel::failed(result) && (status.stx_mode & kFileTypeMask) == kDirectoryType;
}

Failure cover(int covers_fd, const char* path) {
    long target = open_path(AT_FDCWD, path, O_NOFOLLOW);
    if (target == -ENOENT || target == -ENOTDIR) return {};  // nothing there to hide
    if (kernel::failed(target)) return {"cannot open the hidden place", path, static_cast<int>(-target)};
    const char* cover_name = is_directory(static_cast<int>(target)) ? kCoverDirectory : kCoverFile;
    long copy = kernel::call_with(__NR_open_tree, covers_fd, cover_name, kOpenTreeClone | O_CLOEXEC);
    long moved = kernel::failed(copy) ? copy
                                      : kernel::call_with(__NR_move_mount, copy, "", target, "",
                                                          kMoveFromEmptyPath | kMoveToEmptyPath);
    close_fd(copy);
    close_fd(target);
    if (kernel::failed(moved)) return {"cannot hide", path, static_cast<int>(-moved)};
    return {};
}

Failure cover_hidden(const PathList& hidden) {
    if (hidden.count == 0) return {};
    long covers = make_covers();
    if (kernel::failed(covers)) return {"cannot make the covers of hidden places", nullptr, static_cast<int>(-covers)};
    Failure failure;
    for (int i = 0; i < hidden.count && !failure; ++i) failure = cover(static_cast<int>(covers), hidden.paths[i]);
    close_fd(covers);
    return failure;
}

}  // namespace

Failure build_mount_view(const char* workspace, const char* tmpdir, const FileSystemView& view) {
    long made_private = kernel::call_with(__NR_mount, nullptr, "/", nullptr, kMountRecursive | kMountPrivate, nullptr);
    if (kernel::failed(made_private)) return {"cannot make the mounts private", nullptr, static_cast<int>(-made_private)};
    WritableCopies copies;
    if (Failure failure = copy_writable(workspace, copies)) return failure;
    int workspace_fd = static_cast<int>(copies.fds[0]);
    if (tmpdir) {
        if (Failure failure = copy_writable(tmpdir, copies)) return failure;
    }
    for (int i = 0; i < view.git_directories.count; ++i) {
        if (Failure failure = pin_git_folder(workspace_fd, workspace, view.git_directories.paths[i], copies)) {
            return failure;
        }
    }
    if (Failure failure = cover_hidden(view.hidden)) return failure;
    long read_only = set_attributes(AT_FDCWD, "/", kAtRecursive, kReadOnly, 0);
    if (kernel::failed(read_only)) {
        return {"cannot make the file system outside the workspace read-only", nullptr, static_cast<int>(-read_only)};
    }
    // A place the host itself mounted read-only stays so (EPERM).
    for (int i = 0; i < copies.count; ++i) set_attributes(static_cast<int>(copies.fds[i]), "", kAtEmptyPath, 0, kReadOnly);
    return {};
}

}  // namespace tallwick
