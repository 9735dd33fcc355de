// Opening beneath the workspace: openat2 with RESOLVE_BENEATH, else a careful walk one component at a time.
#include "tools/builtin/io/workspace.hpp"

#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

namespace tallwick {
namespace {

// The kernel gives up on longer chains too (ELOOP).
constexpr int kMaxLinkHops = 40;
// openat2 reports EAGAIN when a rename raced with its check of `..`.
constexpr int kBeneathAttempts = 4;

std::atomic<bool> openat2_missing{false};

// One system call that resolves `relative` from `root` and refuses to leave
// it: `..` above it, absolute links and links that lead out end in EXDEV, as
// do the /proc links that jump anywhere (ELOOP).
int open_beneath(int root, const char* relative, int flags, mode_t mode) {
    if (openat2_missing.load(std::memory_order_relaxed)) {
        errno = ENOSYS;
        return -1;
    }
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0;; ++attempt) {
        long fd = ::syscall(SYS_openat2, root, relative, &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        if (errno == ENOSYS) openat2_missing.store(true, std::memory_order_relaxed);
        if (errno == EINTR || (errno == EAGAIN && attempt + 1 < kBeneathAttempts)) continue;
        return -1;
    }
}

// What the fast path cannot settle: an escape, which may be an absolute link
// that in fact points inside; a link loop or a /proc link; a kernel without
// openat2; a rename that kept racing.
bool needs_careful_walk(int error) { return error == EXDEV || error == ELOOP || error == ENOSYS || error == EAGAIN; }

// The part of `path` below the workspace's real path `root`; nullopt when an
// absolute path lies elsewhere. A relative path is below it as it stands.
std::optional<std::string_view> below_root(std::string_view path, const std::string& root) {
    if (path.empty() || path[0] != '/') return path;
    if (root != "/") {
        if (!path.starts_with(root)) return std::nullopt;
        path.remove_prefix(root.size());
        if (!path.empty() && path[0] != '/') return std::nullopt;  // "/work2" is not inside "/work"
    }
    while (!path.empty() && path[0] == '/') path.remove_prefix(1);
    return path;
}

std::optional<std::string> read_link_at(int directory, const char* name) {
    std::vector<char> buffer(256);
    for (;;) {
        ssize_t length = ::readlinkat(directory, name, buffer.data(), buffer.size());
        if (length < 0) return std::nullopt;
        if (static_cast<size_t>(length) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(length));
        buffer.resize(buffer.size() * 2);
    }
}

bool is_symbolic_link(int fd) {
    struct stat status;
    return ::fstat(fd, &status) == 0 && S_ISLNK(status.st_mode);
}

enum class Goal { open, locate, make_parents };

struct WalkOutcome {
    FileDescriptor fd;
    std::string name;
    int error = 0;
};

// The fallback resolution: one component at a time, each opened relative to
// the directory before it with O_NOFOLLOW. `..` pops the walk's own stack of
// open directories, so it can never climb above the workspace, and a link is
// read and its target spliced into the remaining components, an absolute one
// only when it points beneath the workspace.
class CarefulWalk {
public:
    CarefulWalk(int root_fd, const std::string& root) : root_fd_(root_fd), root_(root) {}

    WalkOutcome run(std::string_view relative, Goal goal, int flags, mode_t mode) {
        push_front(relative);
        for (;;) {
            if (pending_.empty()) pending_.push_back(".");
            std::string name = std::move(pending_.front());
            pending_.pop_front();
            bool last = pending_.empty();
            if (name == "..") {
                if (stack_.empty()) return failed(kOutsideWorkspace);
                stack_.pop_back();
                if (last) pending_.push_back(".");
                continue;
            }
            if (!last) {
                if (name == ".") continue;
                if (int error = enter(name, goal == Goal::make_parents)) return failed(error);
                continue;
            }
            int error = 0;
            switch (goal) {
                case Goal::make_parents: return {};
                case Goal::locate: error = locate_last(name); break;
                case Goal::open: error = open_last(name, flags, mode); break;
            }
            if (error == kFollowed) continue;
            if (error != 0) return failed(error);
            return std::move(outcome_);
        }
    }

private:
    // Not an errno: the last component was a link and its target is pending.
    static constexpr int kFollowed = -1;

    static WalkOutcome failed(int error) { return {FileDescriptor(), "", error}; }

    int current() const { return stack_.empty() ? root_fd_ : stack_.back().get(); }

    // Components of `path`; a trailing '/' demands a directory, like the
    // kernel's lookup does, by adding ".".
    void push_front(std::string_view path) {
        std::vector<std::string> parts;
        size_t begin = 0;
        while (begin < path.size()) {
            size_t end = path.find('/', begin);
            if (end == std::string_view::npos) end = path.size();
            if (end > begin) parts.emplace_back(path.substr(begin, end - begin));
            begin = end + 1;
        }
        if (!parts.empty() && path.back() == '/') parts.emplace_back(".");
        pending_.insert(pending_.begin(), parts.begin(), parts.end());
    }

    // 0 when `name` in the current directory is a link whose target is now
    // pending; EINVAL when it is no link; else why it cannot be followed.
    int follow(const std::string& name) {
        std::optional<std::string> target = read_link_at(current(), name.c_str());
        if (!target) return errno;
        if (++hops_ > kMaxLinkHops) return ELOOP;
        if ((*target)[0] != '/') {
            push_front(*target);
            return 0;
        }
        std::optional<std::string_view> inside = below_root(*target, root_);
        if (!inside) return kOutsideWorkspace;
        stack_.clear();
        push_front(*inside);
        return 0;
    }

    int enter(const std::string& name, bool create_missing) {
        for (bool created = false;;) {
            int fd = ::openat(current(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                stack_.emplace_back(fd);
                return 0;
            }
            int error = errno;
            if (error == ENOENT && create_missing && !created) {
                if (::mkdirat(current(), name.c_str(), 0777) != 0 && errno != EEXIST) return errno;
                created = true;
                continue;
            }
            // O_NOFOLLOW with O_PATH opens a link itself, which is no directory.
            if (error == ENOTDIR || error == ELOOP) {
                int followed = follow(name);
                if (followed != EINVAL) return followed;
            }
            return error;
        }
    }

    int locate_last(const std::string& name) {
        if (name == ".") return EISDIR;
        struct stat status;
        if (::fstatat(current(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode)) {
            int followed = follow(name);
            return followed == 0 ? kFollowed : followed;
        }
        outcome_.fd = stack_.empty() ? FileDescriptor(::fcntl(root_fd_, F_DUPFD_CLOEXEC, 0)) : std::move(stack_.back());
        if (!outcome_.fd) return errno;
        outcome_.name = name;
        return 0;
    }

    int open_last(const std::string& name, int flags, mode_t mode) {
        int fd = ::openat(current(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            outcome_.fd = FileDescriptor(fd);
            if (!(flags & O_PATH) || name == "." || !is_symbolic_link(fd)) return 0;
            outcome_.fd = FileDescriptor();
        } else if (errno != ELOOP && errno != ENOTDIR) {
            return errno;
        }
        int error = errno;
        int followed = follow(name);
        if (followed == 0) return kFollowed;
        return followed == EINVAL ? error : followed;
    }

    int root_fd_;
    const std::string& root_;
    std::vector<FileDescriptor> stack_;
    std::deque<std::string> pending_;
    int hops_ = 0;
    WalkOutcome outcome_;
};

// A path that can name nothing at all.
bool names_nothing(const std::string& path) { return path.empty() || path.find('\0') != std::string::npos; }

std::string as_relative(std::string_view inside) { return inside.empty() ? std::string(".") : std::string(inside); }

}  // namespace

Workspace::Workspace(const std::filesystem::path& directory) {
    std::error_code error;
    std::filesystem::path real = std::filesystem::canonical(directory, error);
    if (!error) root_fd_ = open_path(real.string(), O_PATH | O_DIRECTORY);
    if (error || !root_fd_) {
        throw std::invalid_argument("workspace is not an existing directory: " + directory.string());
    }
    root_ = real.string();
}

OpenedFile Workspace::open(const std::string& path, int flags, mode_t mode) const {
    if (names_nothing(path)) return {FileDescriptor(), ENOENT};
    std::optional<std::string_view> inside = below_root(path, root_);
    if (!inside) return {FileDescriptor(), kOutsideWorkspace};
    int fd = open_beneath(root_fd_.get(), as_relative(*inside).c_str(), flags, mode);
    if (fd >= 0) return {FileDescriptor(fd), 0};
    if (!needs_careful_walk(errno)) return {FileDescriptor(), errno};
    WalkOutcome walked = CarefulWalk(root_fd_.get(), root_).run(*inside, Goal::open, flags, mode);
    return {std::move(walked.fd), walked.error};
}

int Workspace::status(const std::string& path, struct stat& result) const {
    OpenedFile file = open(path, O_PATH);
    if (!file.fd) return file.error;
    return ::fstat(file.fd.get(), &result) == 0 ? 0 : errno;
}

DirectoryEntry Workspace::locate(const std::string& path) const {
    if (names_nothing(path)) return {FileDescriptor(), "", ENOENT};
    std::optional<std::string_view> inside = below_root(path, root_);
    if (!inside) return {FileDescriptor(), "", kOutsideWorkspace};
    // The fast path settles a plain last name whose directory openat2 reaches
    // and that is no link; anything else takes the careful walk.
    size_t slash = inside->find_last_of('/');
    std::string name(slash == std::string_view::npos ? *inside : inside->substr(slash + 1));
    if (!name.empty() && name != "." && name != "..") {
        std::string directory = slash == std::string_view::npos ? "." : std::string(inside->substr(0, slash + 1));
        int fd = open_beneath(root_fd_.get(), directory.c_str(), O_PATH | O_DIRECTORY, 0);
        if (fd < 0 && !needs_careful_walk(errno)) return {FileDescriptor(), "", errno};
        FileDescriptor opened(fd);
        struct stat status;
        if (opened && (::fstatat(fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(status.st_mode))) {
            return {std::move(opened), std::move(name), 0};
        }
    }
    WalkOutcome walked = CarefulWalk(root_fd_.get(), root_).run(*inside, Goal::locate, 0, 0);
    return {std::move(walked.fd), std::move(walked.name), walked.error};
}

int Workspace::make_parent_directories(const std::string& path) const {
    if (names_nothing(path)) return 0;
    std::optional<std::string_view> inside = below_root(path, root_);
    if (!inside) return kOutsideWorkspace;
    return CarefulWalk(root_fd_.get(), root_).run(*inside, Goal::make_parents, 0, 0).error;
}

OpenedFile open_file(const Workspace* workspace, const std::string& path, int flags, mode_t mode) {
    if (workspace) return workspace->open(path, flags, mode);
    FileDescriptor fd = open_path(path, flags, mode);
    int error = fd ? 0 : errno;
    return {std::move(fd), error};
}

std::string outside_workspace_error(const std::string& path) { return "Error: Path is outside the workspace: " + path; }

}  // namespace tallwick
