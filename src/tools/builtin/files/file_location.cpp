// Locating the file behind a path: a link chain followed by hand, then its directory opened.
#include "tools/builtin/files/file_location.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <vector>

namespace tallwick {
namespace {

// The kernel gives up on longer chains too (ELOOP).
constexpr int kMaxSymlinkHops = 40;

std::string directory_of(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string file_name_of(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> read_link(const std::string& path) {
    std::vector<char> buffer(256);
    for (;;) {
        ssize_t length = ::readlink(path.c_str(), buffer.data(), buffer.size());
        if (length < 0) return std::nullopt;
        if (static_cast<size_t>(length) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(length));
        buffer.resize(buffer.size() * 2);
    }
}

// Renaming over a symbolic link would replace the link itself, so the rename
// has to target the file the link chain ends at (which may not exist yet).
std::string follow_symlinks(std::string path) {
    for (int hop = 0; hop < kMaxSymlinkHops; ++hop) {
        struct stat status;
        if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return path;
        std::optional<std::string> target = read_link(path);
        if (!target || target->empty()) return path;
        path = (*target)[0] == '/' ? *target : directory_of(path) + "/" + *target;
    }
    return path;
}

DirectoryEntry locate_anywhere(const std::string& path) {
    std::string target = follow_symlinks(path);
    FileDescriptor directory = open_path(directory_of(target), O_PATH | O_DIRECTORY);
    if (!directory) return {FileDescriptor(), "", errno};
    return {std::move(directory), file_name_of(target), 0};
}

}  // namespace

DirectoryEntry locate_file(const Workspace* workspace, const std::string& path) {
    if (workspace) return workspace->locate(path);
    if (path.empty() || path.find('\0') != std::string::npos) return {FileDescriptor(), "", ENOENT};
    if (path.back() == '/') return {FileDescriptor(), "", EISDIR};
    return locate_anywhere(path);
}

}  // namespace tallwick
