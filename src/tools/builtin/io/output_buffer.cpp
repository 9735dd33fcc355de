// Bounded output: the beginning kept with one large reservation, the end in a ring, the middle counted.
#include "tools/builtin/io/output_buffer.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace tallwick {
namespace {

constexpr size_t kFirstRoom = 64 * 1024;
constexpr size_t kLargeRoom = size_t{256} << 20;
// A result keeps at most this many times its size in reserved room.
constexpr size_t kMaxSlack = 16;

std::string left_out_line(uint64_t dropped) {
    return "[... " + std::to_string(dropped) + " bytes of output left out ...]\n";
}

}  // namespace

// The beginning gets the larger half of an odd limit.
OutputBuffer::OutputBuffer(size_t max_bytes) : head_limit_(max_bytes - max_bytes / 2), tail_limit_(max_bytes / 2) {
    head_.reserve(std::min(kFirstRoom, head_limit_));
}

void OutputBuffer::append(const char* bytes, size_t count) {
    total_ += count;
    append_to_head(bytes, count);
    if (count > 0) append_to_tail(bytes, count);
}

void OutputBuffer::append_to_head(const char*& bytes, size_t& count) {
    size_t taken = std::min(count, head_limit_ - head_.size());
    if (taken == 0) return;
    make_head_room(taken);
    head_.append(bytes, taken);
    bytes += taken;
    count -= taken;
}

void OutputBuffer::make_head_room(size_t count) {
    if (head_.capacity() - head_.size() >= count) return;
    size_t needed = head_.size() + count;
    size_t large = std::min(kLargeRoom, head_limit_);
    if (needed <= large) {
        try {
            head_.reserve(large);
            return;
        } catch (const std::bad_alloc&) {
            // Address space is limited (ulimit -v, strict overcommit): grow as usual.
        }
    }
    head_.reserve(std::min(std::max(needed, 2 * head_.capacity()), head_limit_));
}

// Only the last tail_limit_ bytes of what arrives can stay, so older ones
// are never copied in.
void OutputBuffer::append_to_tail(const char* bytes, size_t count) {
    if (tail_limit_ == 0) return;
    if (count >= tail_limit_) {
        tail_.assign(bytes + (count - tail_limit_), tail_limit_);
        tail_start_ = 0;
        return;
    }
    if (tail_.size() < tail_limit_) {
        size_t filled = std::min(count, tail_limit_ - tail_.size());
        tail_.append(bytes, filled);
        bytes += filled;
        count -= filled;
    }
    while (count > 0) {
        size_t overwritten = std::min(count, tail_limit_ - tail_start_);
        std::memcpy(tail_.data() + tail_start_, bytes, overwritten);
        tail_start_ = (tail_start_ + overwritten) % tail_limit_;
        bytes += overwritten;
        count -= overwritten;
    }
}

std::string OutputBuffer::take() {
    std::rotate(tail_.begin(), tail_.begin() + static_cast<std::ptrdiff_t>(tail_start_), tail_.end());
    uint64_t dropped = total_ - head_.size() - tail_.size();
    std::string output = std::move(head_);
    if (dropped > 0) {
        std::string line = left_out_line(dropped);
        if (!output.empty() && output.back() != '\n') line.insert(0, 1, '\n');
        output.reserve(output.size() + line.size() + tail_.size());
        output += line;
    } else if (output.capacity() / kMaxSlack > output.size() + tail_.size()) {
        output.shrink_to_fit();
    }
    output += tail_;
    head_ = std::string();
    tail_ = std::string();
    tail_start_ = 0;
    total_ = 0;
    return output;
}

}  // namespace tallwick
