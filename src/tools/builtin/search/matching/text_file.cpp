// One open, one fstat and reads until end of file for each searched file.
#include "tools/builtin/search/matching/text_file.hpp"

#include <fcntl.h>

#include <cstring>

#include "tools/builtin/io/file_descriptor.hpp"

namespace tallwick {
namespace {

bool has_no_zero_byte(std::string_view head) { return std::memchr(head.data(), 0, head.size()) == nullptr; }

// Large files are probed before being read in full, so a big binary file
// costs one small read.
constexpr HeadCheck kTextCheck{512, 1 << 20, has_no_zero_byte};

}  // namespace

LoadOutcome FileBuffer::load(int directory_fd, const char* name) {
    FileDescriptor file(::openat(directory_fd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!file) {
        buffer_.clear();
        return LoadOutcome::unreadable;
    }
    return load_open(file.get());
}

LoadOutcome FileBuffer::load_open(int fd) {
    // A read error ends the file like its end would.
    if (buffer_.read(fd, &kTextCheck) == WholeRead::refused) return LoadOutcome::binary;
    return LoadOutcome::text;
}

}  // namespace tallwick
