// Owning a POSIX file descriptor, so every path out of a file operation closes it.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace tallwick {

class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

    // Closing reports write errors that some file systems only detect late.
    // Linux releases the descriptor even when close() reports EINTR, so it is
    // never retried: a retry could close a descriptor another thread just got.
    bool close() {
        int fd = std::exchange(fd_, -1);
        return fd < 0 || ::close(fd) == 0;
    }
    // Closing early when nothing can go wrong that the caller would act on.
    void reset() { close(); }

private:
    int fd_ = -1;
};

// A path with a NUL byte inside would silently name a shorter path, so it
// names no file at all.
inline FileDescriptor open_path(const std::string& path, int flags, mode_t mode = 0) {
    if (path.find('\0') != std::string::npos) {
        errno = ENOENT;
        return FileDescriptor();
    }
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return FileDescriptor(fd);
}

}  // namespace tallwick
