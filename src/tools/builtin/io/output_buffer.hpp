// A command's output kept within a byte limit: its beginning and its end, whatever lies between.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tallwick {

// Collects a command's output, keeping at most `max_bytes` of it in memory:
// the first half as it arrives, and the last half in a ring that the newest
// bytes overwrite, so memory stays flat however much the command prints.
// Room for a large beginning is reserved at once: only address space, whose
// pages are touched as the bytes arrive, so a big output is written to memory
// once instead of being copied at every doubling of a growing string.
class OutputBuffer {
public:
    explicit OutputBuffer(size_t max_bytes);

    void append(const char* bytes, size_t count);
    bool empty() const { return total_ == 0; }
    // The output as it came when it fitted; otherwise its first and last
    // halves joined by a line "[... N bytes of output left out ...]", which
    // starts a line of its own. The buffer starts empty again.
    std::string take();

private:
    void append_to_head(const char*& bytes, size_t& count);
    void append_to_tail(const char* bytes, size_t count);
    void make_head_room(size_t count);

    size_t head_limit_;
    size_t tail_limit_;
    std::string head_;
    // Once full, the oldest byte is at tail_start_.
    std::string tail_;
    size_t tail_start_ = 0;
    uint64_t total_ = 0;
};

}  // namespace tallwick
