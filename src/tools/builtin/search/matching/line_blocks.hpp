// Handing a file that is too large to hold on in blocks of whole lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "tools/builtin/io/long_read_check.hpp"
#include "tools/builtin/search/matching/text_file.hpp"

namespace tallwick {

struct LineBlock {
    std::string_view text;  // whole lines; the last one may lack its line feed at the end of the file
    uint64_t first_number;  // the 1-based number of its first line in the file
};

// Goes on from what `buffer` holds (the start of the file open at `fd`,
// positioned after it). Each block is valid until the next is asked for.
class LineBlocks {
public:
    LineBlocks(int fd, FileBuffer& buffer) : fd_(fd), buffer_(buffer) {}

    // The next block, or nullopt at the end of the file or at a line that
    // does not fit in the buffer (overlong()). Stops for a cancel or Ctrl-C
    // between blocks (throws).
    std::optional<LineBlock> next();
    bool overlong() const { return overlong_; }
    // The number of the first line not handed on yet.
    uint64_t next_line_number() const { return next_number_; }

private:
    int fd_;
    FileBuffer& buffer_;
    bool started_ = false;
    bool finished_ = false;
    bool overlong_ = false;
    size_t consumed_ = 0;
    uint64_t next_number_ = 1;
    LongReadCheck check_interrupt_;
};

}  // namespace tallwick
