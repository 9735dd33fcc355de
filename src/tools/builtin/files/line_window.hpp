// Numbering the lines of a byte stream that fall in a window, while counting all of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/builtin/io/line_cut.hpp"

namespace tallwick {

// Fed the stream chunk by chunk, it keeps only the listing of lines
// [first, stop) ("<number>\t<line>\n" each) and counts the rest, so memory
// stays the size of the window whatever the size of the stream. Lines end at
// a line feed; one carriage return before it is dropped; a last line without
// a line feed still counts. A listed line longer than `max_line_bytes` keeps
// its first bytes (never half a UTF-8 character) and a note of its length.
class LineWindow {
public:
    LineWindow(int64_t first, int64_t stop, size_t max_line_bytes = kMaxShownLineBytes)
        : first_(first), stop_(stop), max_line_bytes_(max_line_bytes) {}

    void feed(const char* data, size_t size);
    // Call once after the last chunk.
    void finish();

    int64_t total_lines() const { return completed_lines_; }
    std::string take_listing() { return std::move(listing_); }

private:
    void append_to_listing(const char* begin, const char* end);
    void end_line();
    void count_remaining(const char* begin, const char* end);
    void cut_line();
    void end_listed_line();

    int64_t first_;
    int64_t stop_;
    size_t max_line_bytes_;
    uint64_t line_bytes_ = 0;    // bytes of the listed line seen so far, kept or not
    char last_line_byte_ = 0;    // the last of them
    bool line_cut_ = false;      // the listed line outgrew max_line_bytes_
    int64_t completed_lines_ = 0;
    bool inside_line_ = false;   // bytes of the unfinished line have been seen
    bool listing_line_ = false;  // the unfinished line is being listed
    size_t line_start_ = 0;      // where the listed line's bytes begin in listing_
    std::string listing_;
};

}  // namespace tallwick
