// Depth-first walk over whole directory listings: the listing's file type saves a status query per entry.
//
// Each directory's listing is read in full before any of its entries is
// visited, so its ignore files are known before its other entries are judged;
// the listing buffers are kept from directory to directory, one per depth.
#include "tools/builtin/search/walking/file_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "core/cancellation.hpp"
#include "tools/builtin/io/file_descriptor.hpp"
#include "tools/builtin/io/read_some.hpp"
#include "tools/builtin/search/walking/ignore_stack.hpp"

namespace tallwick {
namespace {

// Room for many entries per call; the kernel refuses a buffer too small for one.
constexpr size_t kListingReadBytes = 32 * 1024;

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

unsigned char type_from_mode(mode_t mode) {
    if (S_ISREG(mode)) return DT_REG;
    if (S_ISDIR(mode)) return DT_DIR;
    if (S_ISLNK(mode)) return DT_LNK;
    return DT_UNKNOWN;
}

// One directory's entries as the kernel lists them, or sorted by name.
class Listing {
public:
    // False with errno set when a read of the listing fails.
    bool read(int directory_fd, bool in_name_order) {
        size_ = 0;
        next_ = 0;
        sorted_.clear();
        for (;;) {
            if (capacity_ - size_ < kListingReadBytes) grow();
            ssize_t got = read_directory_entries(directory_fd, bytes_.get() + size_, capacity_ - size_);
            if (got < 0) return false;
            if (got == 0) break;
            size_ += static_cast<size_t>(got);
        }
        if (in_name_order) sort_by_name();
        return true;
    }

    const dirent64* next() {
        if (!sorted_.empty()) return next_ < sorted_.size() ? sorted_[next_++] : nullptr;
        if (next_ >= size_) return nullptr;
        auto entry = reinterpret_cast<const dirent64*>(bytes_.get() + next_);
        next_ += entry->d_reclen;
        return entry;
    }

    IgnoreFilesPresent ignore_files() const {
        IgnoreFilesPresent present;
        for (size_t at = 0; at < size_;) {
            auto entry = reinterpret_cast<const dirent64*>(bytes_.get() + at);
            at += entry->d_reclen;
            const char* name = entry->d_name;
            if (name[0] != '.') continue;
            if (std::strcmp(name, ".gitignore") == 0) present.gitignore = true;
            if (std::strcmp(name, ".ignore") == 0) present.ignore = true;
            if (std::strcmp(name, ".git") == 0) present.git = true;
        }
        return present;
    }

private:
    void sort_by_name() {
        for (size_t at = 0; at < size_;) {
            auto entry = reinterpret_cast<const dirent64*>(bytes_.get() + at);
            at += entry->d_reclen;
            sorted_.push_back(entry);
        }
        // strcmp compares as unsigned bytes, like the order of Grep's results.
        std::sort(sorted_.begin(), sorted_.end(),
                  [](const dirent64* a, const dirent64* b) { return std::strcmp(a->d_name, b->d_name) < 0; });
    }

    void grow() {
        size_t capacity = capacity_ == 0 ? kListingReadBytes * 2 : capacity_ * 2;
        auto grown = std::make_unique_for_overwrite<char[]>(capacity);
        if (size_ > 0) std::memcpy(grown.get(), bytes_.get(), size_);
        bytes_ = std::move(grown);
        capacity_ = capacity;
    }

    // The records hold 8-byte fields; new[] aligns for any fundamental type.
    static_assert(__STDCPP_DEFAULT_NEW_ALIGNMENT__ >= alignof(dirent64));
    std::unique_ptr<char[]> bytes_;
    std::vector<const dirent64*> sorted_;
    size_t capacity_ = 0;
    size_t size_ = 0;
    size_t next_ = 0;
};

struct OpenDirectory {
    FileDescriptor fd;
    size_t path_length = 0;  // of its path with the trailing separator
};

class Walk {
public:
    Walk(const std::string& root, const std::function<bool(const WalkedFile&)>& visit, WalkOptions options)
        : root_(root),
          visit_(visit),
          in_name_order_(options.in_name_order),
          workspace_(options.workspace),
          path_(root) {
        if (path_.empty() || path_.back() != '/') path_ += '/';
        relative_begin_ = path_.size();
        if (options.respect_ignore_files) ignore_.emplace(root_as_located());
    }

    void run() {
        FileDescriptor fd = open_root();
        if (!fd) {
            if (errno == EACCES || errno == EPERM) return;
            throw_walk_error("recursive directory iterator cannot open directory", root_, errno);
        }
        enter(std::move(fd));
        while (!open_.empty() && !stopped_) step();
    }

private:
    // Invalid with errno set on failure.
    FileDescriptor open_root() const {
        if (workspace_ == nullptr) return FileDescriptor(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        OpenedFile root = workspace_->open(root_, O_RDONLY | O_DIRECTORY);
        if (!root.fd) errno = root.error;
        return std::move(root.fd);
    }

    // The ignore files above the root are found by its path, which for a
    // relative root inside a workspace starts at the workspace.
    std::string root_as_located() const {
        if (workspace_ == nullptr || root_.starts_with('/')) return root_;
        return workspace_->root() + "/" + root_;
    }

    // Where a link leads, when that is a place the walk may report: a link
    // out of the workspace is no file of the tree.
    bool link_target_status(int directory_fd, const char* name, struct stat& status) const {
        if (workspace_ == nullptr) return ::fstatat(directory_fd, name, &status, 0) == 0;
        OpenedFile target = workspace_->open(path_, O_PATH);
        return target.fd && ::fstat(target.fd.get(), &status) == 0;
    }

    void enter(FileDescriptor fd) {
        size_t depth = open_.size();
        if (listings_.size() <= depth) listings_.emplace_back(std::make_unique<Listing>());
        if (!listings_[depth]->read(fd.get(), in_name_order_)) {
            throw_walk_error("cannot increment recursive directory iterator", path_, errno);
        }
        if (ignore_) {
            ignore_->enter(fd.get(), static_cast<int>(depth), path_.size() - relative_begin_,
                           listings_[depth]->ignore_files());
        }
        open_.push_back({std::move(fd), path_.size()});
    }

    void leave() {
        if (ignore_) ignore_->leave(static_cast<int>(open_.size() - 1));
        open_.pop_back();
    }

    void step() {
        throw_if_cancelled();
        const dirent64* entry = listings_[open_.size() - 1]->next();
        if (entry == nullptr) return leave();
        const char* name = entry->d_name;
        if (is_dot_or_dot_dot(name)) return;
        if (ignore_ && std::strcmp(name, ".git") == 0) return;
        path_.resize(open_.back().path_length);
        path_ += name;
        visit_entry(open_.back().fd.get(), name, entry->d_type);
    }

    void visit_entry(int directory_fd, const char* name, unsigned char type) {
        if (type == DT_UNKNOWN) {
            struct stat status {};
            if (::fstatat(directory_fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) return;
                throw_walk_error("cannot get file status", path_, errno);
            }
            type = type_from_mode(status.st_mode);
        }
        if (type != DT_DIR && type != DT_LNK && type != DT_REG) return;
        if (ignore_ && is_ignored(type == DT_DIR)) return;
        if (type == DT_DIR) return descend(directory_fd, name);
        if (type == DT_LNK) {
            // A link that leads nowhere usable (dangling, looping, through a
            // directory we may not search, or out of the workspace) is not a
            // file of the tree.
            struct stat status {};
            if (!link_target_status(directory_fd, name, status) || !S_ISREG(status.st_mode)) return;
        }
        report(directory_fd);
    }

    bool is_ignored(bool is_directory) {
        std::string_view path(path_);
        return ignore_->ignores(path.substr(relative_begin_), path.substr(open_.back().path_length), is_directory);
    }

    void descend(int directory_fd, const char* name) {
        int fd = ::openat(directory_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            if (is_skippable_open_error(errno)) return;
            throw_walk_error("cannot open directory", path_, errno);
        }
        path_ += '/';
        enter(FileDescriptor(fd));
    }

    void report(int directory_fd) {
        std::string_view path(path_);
        size_t name_begin = open_.back().path_length;
        stopped_ = !visit_(WalkedFile{path, path.substr(relative_begin_), path.substr(name_begin), directory_fd});
    }

    const std::string& root_;
    const std::function<bool(const WalkedFile&)>& visit_;
    bool in_name_order_;
    const Workspace* workspace_;
    bool stopped_ = false;
    std::string path_;
    size_t relative_begin_ = 0;
    std::vector<OpenDirectory> open_;
    // Index = depth; kept across directories so their memory is reused.
    std::vector<std::unique_ptr<Listing>> listings_;
    std::optional<IgnoreStack> ignore_;
};

}  // namespace

void walk_regular_files(const std::string& root, const std::function<bool(const WalkedFile&)>& visit,
                        WalkOptions options) {
    Walk(root, visit, options).run();
}

}  // namespace tallwick
