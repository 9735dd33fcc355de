// One open, one fstat and reads until end of file for each searched file.
#include "tools/builtin/search/text_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tallwick {
namespace {

constexpr size_t kBinaryProbeBytes = 512;
// Large files are probed before being read in full, so a big binary file
// costs one small read.
constexpr size_t kProbeFirstAbove = 1 << 20;

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Reads up to `want` bytes; 0 at end of file, -1 on error.
ssize_t read_some(int fd, char* into, size_t want) {
    for (;;) {
        ssize_t got = ::read(fd, into, want);
        if (got >= 0 || errno != EINTR) return got;
    }
}

bool has_zero_byte(const char* bytes, size_t size) {
    return std::memchr(bytes, 0, size < kBinaryProbeBytes ? size : kBinaryProbeBytes) != nullptr;
}

}  // namespace

void FileBuffer::reserve(size_t capacity) {
    if (capacity <= capacity_) return;
    auto grown = std::make_unique<char[]>(capacity);
    if (size_ > 0) std::memcpy(grown.get(), data_.get(), size_);
    data_ = std::move(grown);
    capacity_ = capacity;
}

LoadOutcome FileBuffer::load(const char* path) {
    size_ = 0;
    Descriptor file(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (file.get() < 0) return LoadOutcome::unreadable;
    return load_open(file.get());
}

LoadOutcome FileBuffer::load_open(int fd) {
    size_ = 0;
    struct stat status {};
    size_t expected = ::fstat(fd, &status) == 0 && status.st_size > 0 ? static_cast<size_t>(status.st_size) : 0;
    // One byte more than the size, so a file read in full is seen to end
    // without growing the buffer; files that lie about their size (under
    // /proc) simply take more reads.
    reserve(expected + 1);
    bool probed = false;
    for (;;) {
        if (size_ == capacity_) reserve(capacity_ * 2);
        size_t want = capacity_ - size_;
        if (!probed && expected > kProbeFirstAbove) want = kBinaryProbeBytes;
        ssize_t got = read_some(fd, data_.get() + size_, want);
        if (got <= 0) break;  // a read error ends the file like its end would
        size_ += static_cast<size_t>(got);
        if (!probed && (size_ >= kBinaryProbeBytes || size_ == expected)) {
            probed = true;
            if (has_zero_byte(data_.get(), size_)) return LoadOutcome::binary;
        }
    }
    if (!probed && has_zero_byte(data_.get(), size_)) return LoadOutcome::binary;
    return LoadOutcome::text;
}

}  // namespace tallwick
