// Reads a file into a buffer reused from file to file, refusing binary files and bounding the memory.
#pragma once

#include <cstddef>
#include <string_view>

#include "tools/builtin/io/whole_file.hpp"

namespace tallwick {

// The most bytes of one file held at once. A file up to this size is read
// whole; a larger one is searched in blocks of whole lines, so a line longer
// than this cannot be searched at all (a planted file of gigabytes without a
// line feed would otherwise take that much memory).
inline constexpr size_t kMaxGrepBlockBytes = size_t{64} << 20;

enum class LoadOutcome { text, binary, unreadable };

class FileBuffer {
public:
    // Reads the file open at `fd` (the caller keeps it) from its current
    // offset: all of it, or its first kMaxGrepBlockBytes (continues()). A
    // file counts as binary when its first 512 bytes hold a zero byte; its
    // remaining bytes are then not read.
    LoadOutcome load_open(int fd);
    // Whether the file goes on past the bytes held.
    bool continues() const { return continues_; }
    // Drops the first `consumed` bytes held and reads on; continues() tells
    // again whether the file goes on. A read error ends the file like its end would.
    void read_on(int fd, size_t consumed);
    std::string_view bytes() const { return buffer_.bytes(); }

private:
    WholeFileBuffer buffer_;
    bool continues_ = false;
};

}  // namespace tallwick
