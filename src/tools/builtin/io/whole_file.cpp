// Reading a whole file in as few reads as its size allows.
#include "tools/builtin/io/whole_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tallwick {

std::optional<FileBytes> read_whole_file(int fd) {
    struct stat status;
    if (::fstat(fd, &status) != 0) return std::nullopt;
    // One byte more than the size it has now, so the end shows up in one read.
    size_t capacity = static_cast<size_t>(status.st_size) + 1;
    FileBytes bytes{std::make_unique_for_overwrite<char[]>(capacity), 0};
    for (;;) {
        if (bytes.size == capacity) {
            auto larger = std::make_unique_for_overwrite<char[]>(capacity * 2);
            std::memcpy(larger.get(), bytes.data.get(), bytes.size);
            bytes.data = std::move(larger);
            capacity *= 2;
        }
        ssize_t got = ::read(fd, bytes.data.get() + bytes.size, capacity - bytes.size);
        if (got == 0) return bytes;
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        bytes.size += static_cast<size_t>(got);
    }
}

}  // namespace tallwick
