// A byte string that grows to any size without copying what it already holds at every doubling.
#pragma once

#include <cstddef>
#include <string>

namespace tallwick {

// Collects a command's output. Past the first read, room for a large output is
// reserved at once: only address space, whose pages are touched as the bytes
// arrive, so a big output is written to memory once instead of being copied at
// every doubling of a growing string.
class OutputBuffer {
public:
    OutputBuffer();

    void append(const char* bytes, size_t count);
    bool empty() const { return bytes_.empty(); }
    // The collected bytes; a string far larger than its content gives the
    // unused room back first.
    std::string take();

private:
    void make_room(size_t count);

    std::string bytes_;
};

}  // namespace tallwick
