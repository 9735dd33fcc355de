// One fstat and reads until end of file, or until the memory bound, for each searched file.
#include "tools/builtin/search/matching/text_file.hpp"

#include <cstring>

namespace tallwick {
namespace {

bool has_no_zero_byte(std::string_view head) { return std::memchr(head.data(), 0, head.size()) == nullptr; }

// Large files are probed before being read in full, so a big binary file
// costs one small read.
constexpr HeadCheck kTextCheck{512, 1 << 20, has_no_zero_byte};

}  // namespace

LoadOutcome FileBuffer::load_open(int fd) {
    WholeRead outcome = buffer_.read(fd, &kTextCheck, kMaxGrepBlockBytes);
    continues_ = outcome == WholeRead::partial;
    return outcome == WholeRead::refused ? LoadOutcome::binary : LoadOutcome::text;
}

void FileBuffer::read_on(int fd, size_t consumed) {
    continues_ = buffer_.refill(fd, consumed, kMaxGrepBlockBytes) == WholeRead::partial;
}

}  // namespace tallwick
