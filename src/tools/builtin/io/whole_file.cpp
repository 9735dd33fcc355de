// Reading a whole file in as few reads as its size allows.
#include "tools/builtin/io/whole_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "tools/builtin/io/file_descriptor.hpp"
#include "tools/builtin/io/read_some.hpp"

namespace tallwick {
namespace {

// Files under /proc and pipes report no size; their reads just take longer.
size_t expected_size(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0 || status.st_size <= 0) return 0;
    return static_cast<size_t>(status.st_size);
}

}  // namespace

void WholeFileBuffer::reserve(size_t capacity) {
    if (capacity <= capacity_) return;
    auto grown = std::make_unique_for_overwrite<char[]>(capacity);
    if (size_ > 0) std::memcpy(grown.get(), data_.get(), size_);
    data_ = std::move(grown);
    capacity_ = capacity;
}

WholeRead WholeFileBuffer::read(int fd, const HeadCheck* check, size_t max_bytes) {
    size_ = 0;
    size_t expected = expected_size(fd);
    // One byte more than the size, so a file read in full is seen to end
    // without growing the buffer.
    reserve(expected < max_bytes ? expected + 1 : max_bytes);
    bool head_checked = check == nullptr;
    bool failed = false;
    bool full = false;
    for (;;) {
        // The buffer may be larger than the bound, from a file read before.
        size_t end = std::min(capacity_, max_bytes);
        if (size_ == end) {
            if (end == max_bytes) {
                full = true;
                break;
            }
            reserve(capacity_ > max_bytes / 2 ? max_bytes : capacity_ * 2);
            end = capacity_;
        }
        size_t want = end - size_;
        if (!head_checked && expected > check->read_head_alone_above) want = std::min(want, check->head_bytes);
        ssize_t got = read_some(fd, data_.get() + size_, want);
        if (got <= 0) {
            failed = got < 0;
            break;
        }
        size_ += static_cast<size_t>(got);
        if (!head_checked && (size_ >= check->head_bytes || size_ == expected)) {
            head_checked = true;
            if (!check->accepts(bytes().substr(0, check->head_bytes))) return WholeRead::refused;
        }
        // All the bytes the status reported are in: one more read only to be
        // told of the end would cost a system call per file.
        if (size_ == expected) break;
    }
    // A file shorter than the head, or cut off by a failing read, is judged
    // by what it holds.
    if (!head_checked && !check->accepts(bytes())) return WholeRead::refused;
    if (failed) return WholeRead::failed;
    return full ? WholeRead::partial : WholeRead::complete;
}

WholeRead WholeFileBuffer::refill(int fd, size_t consumed, size_t max_bytes) {
    std::memmove(data_.get(), data_.get() + consumed, size_ - consumed);
    size_ -= consumed;
    reserve(max_bytes);
    while (size_ < max_bytes) {
        ssize_t got = read_some(fd, data_.get() + size_, max_bytes - size_);
        if (got < 0) return WholeRead::failed;
        if (got == 0) return WholeRead::complete;
        size_ += static_cast<size_t>(got);
    }
    return WholeRead::partial;
}

FileBytes WholeFileBuffer::take() {
    FileBytes taken{std::move(data_), size_};
    capacity_ = 0;
    size_ = 0;
    return taken;
}

std::optional<FileBytes> read_whole_file(int fd) {
    WholeFileBuffer buffer;
    if (buffer.read(fd) != WholeRead::complete) return std::nullopt;
    return buffer.take();
}

// Not blocking on open keeps a FIFO in place of the file from stalling the caller.
std::optional<FileBytes> read_whole_file_at(int directory_fd, const char* path, bool follow_link) {
    int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (follow_link ? 0 : O_NOFOLLOW);
    FileDescriptor file(::openat(directory_fd, path, flags));
    struct stat status {};
    if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    return read_whole_file(file.get());
}

}  // namespace tallwick
