// Looking before opening and checking after: FIFOs, devices and sockets are refused, never waited on.
#include "tools/builtin/io/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

namespace tallwick {
namespace {

int kind_error(mode_t mode) {
    if (S_ISREG(mode)) return 0;
    return S_ISDIR(mode) ? EISDIR : kNotRegularFile;
}

// What `path` names, links followed; 0 when it is a regular file or cannot
// be looked at (the open then reports why, or creates the file).
int kind_before_opening(const Workspace* workspace, const std::string& path) {
    struct stat status;
    bool known = workspace ? workspace->status(path, status) == 0
                           : path.find('\0') == std::string::npos && ::stat(path.c_str(), &status) == 0;
    return known ? kind_error(status.st_mode) : 0;
}

}  // namespace

int regular_file_check(int fd) {
    struct stat status;
    if (::fstat(fd, &status) != 0) return errno;
    return kind_error(status.st_mode);
}

OpenedFile open_regular_file(const Workspace* workspace, const std::string& path, int flags) {
    if (int refused = kind_before_opening(workspace, path)) return {FileDescriptor(), refused};
    OpenedFile file = open_file(workspace, path, flags | O_NONBLOCK | O_NOCTTY);
    if (!file.fd) return file;
    if (int refused = regular_file_check(file.fd.get())) return {FileDescriptor(), refused};
    // Not waiting mattered only for the open; the file's reads are left as
    // the caller asked for them.
    if (!(flags & O_NONBLOCK)) {
        int status_flags = ::fcntl(file.fd.get(), F_GETFL);
        if (status_flags < 0 || ::fcntl(file.fd.get(), F_SETFL, status_flags & ~O_NONBLOCK) != 0) {
            return {FileDescriptor(), errno};
        }
    }
    return file;
}

std::string not_regular_file_error(const std::string& path) { return "Error: Not a regular file: " + path; }

}  // namespace tallwick
