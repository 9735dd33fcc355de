// Depth-first walk with openat/readdir: the listing's file type saves a status query per entry.
#include "tools/builtin/search/file_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

namespace tallwick {
namespace {

// Walks the tree under a root depth first and hands the regular files it finds to a callback. Walk
// keeps a stack of open directories; a step reads one entry from the top one, then descends into
// it, reports it, drops it, or pops the directory when its listing has ended. One path buffer
// serves all levels: a step cuts it back to the current directory's length before it appends the
// next name. Entries are looked up relative to their open directory, except that a workspace
// resolves links from the full path.
struct DirectoryCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirectoryHandle = std::unique_ptr<DIR, DirectoryCloser>;

struct OpenDirectory {
    DirectoryHandle handle;
    size_t path_length;  // of its path with the trailing separator
};

[[noreturn]] void throw_walk_error(const char* what, const std::string& path, int error) {
    throw std::filesystem::filesystem_error(what, std::filesystem::path(path),
                                            std::error_code(error, std::generic_category()));
}

// An entry gone or replaced between listing and opening is skipped, as is a
// directory we may not read.
bool is_skippable_open_error(int error) {
    return error == EACCES || error == EPERM || error == ENOENT || error == ENOTDIR || error == ELOOP;
}

bool is_dot_or_dot_dot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Pipes, sockets and devices come out as DT_UNKNOWN, which visit_entry then drops without asking
// again.
unsigned char type_from_mode(mode_t mode) {
    if (S_ISREG(mode)) return DT_REG;
    if (S_ISDIR(mode)) return DT_DIR;
    if (S_ISLNK(mode)) return DT_LNK;
    return DT_UNKNOWN;
}

class Walk {
public:
    Walk(const std::string& root, const std::function<void(const WalkedFile&)>& visit, const Workspace* workspace)
        : root_(root), visit_(visit), workspace_(workspace), path_(root) {
        // For the root "src" the buffer becomes "src/" and relative_begin_ 4, so "src/a/b.c" is
        // reported with the relative path "a/b.c".
        if (path_.empty() || path_.back() != '/') path_ += '/';
        relative_begin_ = path_.size();
    }

    void run() {
        DIR* root_dir = open_root();
        if (root_dir == nullptr) {
            // Relies on open_root leaving the cause in errno. An unreadable root counts as an
            // empty tree, not as an error.
            if (errno == EACCES || errno == EPERM) return;
            throw_walk_error("recursive directory iterator cannot open directory", root_, errno);
        }
        stack_.push_back({DirectoryHandle(root_dir), path_.size()});
        while (!stack_.empty()) step();
    }

private:
    DIR* open_root() const {
        if (workspace_ == nullptr) return ::opendir(root_.c_str());
        OpenedFile root = workspace_->open(root_, O_RDONLY | O_DIRECTORY);
        if (!root.fd) {
            errno = root.error;
            return nullptr;
        }
        // The directory stream takes a descriptor of its own.
        int own = ::fcntl(root.fd.get(), F_DUPFD_CLOEXEC, 0);
        // On success the stream owns the descriptor and closes it; on failure it is still ours to
        // close.
        DIR* dir = own >= 0 ? ::fdopendir(own) : nullptr;
        if (dir == nullptr && own >= 0) {
            int error = errno;
            ::close(own);
            // close() may overwrite errno, which run() reads next.
            errno = error;
        }
        return dir;
    }

    // Where a link leads, when that is a place the walk may report.
    bool link_target_status(int directory_fd, const char* name, struct stat& status) const {
        if (workspace_ == nullptr) return ::fstatat(directory_fd, name, &status, 0) == 0;
        // O_PATH is enough for fstat and needs no read permission on the target.
        OpenedFile target = workspace_->open(path_, O_PATH);
        return target.fd && ::fstat(target.fd.get(), &status) == 0;
    }

    void step() {
        OpenDirectory& current = stack_.back();
        // readdir returns null both at the end and on failure; only errno tells them apart, so it
        // must be cleared first.
        errno = 0;
        const dirent* entry = ::readdir(current.handle.get());
        if (entry == nullptr) {
            if (errno != 0) throw_walk_error("cannot increment recursive directory iterator", path_, errno);
            stack_.pop_back();
            return;
        }
        if (is_dot_or_dot_dot(entry->d_name)) return;
        path_.resize(current.path_length);
        path_ += entry->d_name;
        // A descent pushes onto stack_ and may move its elements, so `current` must not be used
        // after this call.
        visit_entry(::dirfd(current.handle.get()), entry->d_name, entry->d_type);
    }

    void visit_entry(int directory_fd, const char* name, unsigned char type) {
        if (type == DT_UNKNOWN) {
            struct stat status {};
            // Without following links, a link is still seen as one and takes the DT_LNK branch
            // below.
            if (::fstatat(directory_fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) return;
                throw_walk_error("cannot get file status", path_, errno);
            }
            type = type_from_mode(status.st_mode);
        }
        if (type == DT_DIR) return descend(directory_fd, name);
        if (type == DT_LNK) {
            // A link that leads nowhere usable (dangling, looping, through a
            // directory we may not search, or out of the workspace) is not a
            // file of the tree.
            struct stat status {};
            if (!link_target_status(directory_fd, name, status) || !S_ISREG(status.st_mode)) return;
            type = DT_REG;
        }
        if (type == DT_REG) report(directory_fd);
    }

    void descend(int directory_fd, const char* name) {
        // If the directory was swapped for a link since it was listed, this open fails and the
        // entry is skipped.
        int fd = ::openat(directory_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            if (is_skippable_open_error(errno)) return;
            throw_walk_error("cannot open directory", path_, errno);
        }
        DIR* dir = ::fdopendir(fd);
        if (dir == nullptr) {
            int error = errno;
            ::close(fd);
            throw_walk_error("cannot open directory", path_, error);
        }
        // The separator goes in before the length is stored: below "src/", the directory "a" gives
        // "src/a/" and a path_length of 6.
        path_ += '/';
        stack_.push_back({DirectoryHandle(dir), path_.size()});
    }

    // The views point into path_, which the next step rewrites, so a visitor must copy what it
    // wants to keep. The top of the stack is still the directory that holds the file.
    void report(int directory_fd) {
        std::string_view path(path_);
        size_t name_begin = stack_.back().path_length;
        visit_(WalkedFile{path, path.substr(relative_begin_), path.substr(name_begin), directory_fd});
    }

    const std::string& root_;
    const std::function<void(const WalkedFile&)>& visit_;
    const Workspace* workspace_;
    std::string path_;
    size_t relative_begin_ = 0;
    // Each level of depth holds one open descriptor until its listing ends.
    std::vector<OpenDirectory> stack_;
};

}  // namespace

void walk_regular_files(const std::string& root, const std::function<void(const WalkedFile&)>& visit,
                        const Workspace* workspace) {
    Walk(root, visit, workspace).run();
}

}  // namespace tallwick
