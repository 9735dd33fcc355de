// Growth policy of the output buffer: one large reservation, then doubling.
#include "tools/builtin/io/output_buffer.hpp"

#include <algorithm>
#include <new>
#include <utility>

namespace tallwick {
namespace {

constexpr size_t kFirstRoom = 64 * 1024;
constexpr size_t kLargeRoom = size_t{256} << 20;
// A result keeps at most this many times its size in reserved room.
constexpr size_t kMaxSlack = 16;

}  // namespace

OutputBuffer::OutputBuffer() { bytes_.reserve(kFirstRoom); }

void OutputBuffer::append(const char* bytes, size_t count) {
    make_room(count);
    bytes_.append(bytes, count);
}

void OutputBuffer::make_room(size_t count) {
    if (bytes_.capacity() - bytes_.size() >= count) return;
    size_t needed = bytes_.size() + count;
    if (needed <= kLargeRoom) {
        try {
            bytes_.reserve(kLargeRoom);
            return;
        } catch (const std::bad_alloc&) {
            // Address space is limited (ulimit -v, strict overcommit): grow as usual.
        }
    }
    bytes_.reserve(std::max(needed, 2 * bytes_.capacity()));
}

std::string OutputBuffer::take() {
    if (bytes_.capacity() / kMaxSlack > bytes_.size()) bytes_.shrink_to_fit();
    return std::move(bytes_);
}

}  // namespace tallwick
