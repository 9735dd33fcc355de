// Numbering the lines of a byte stream that fall in a window, while counting all of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tallwick {

// Fed the stream chunk by chunk, it keeps only the listing of lines
// [first, stop) ("<number>\t<line>\n" each) and counts the rest, so memory
// stays the size of the window whatever the size of the stream. Lines end at
// a line feed; one carriage return before it is dropped; a last line without
// a line feed still counts.
class LineWindow {
public:
    LineWindow(int64_t first, int64_t stop) : first_(first), stop_(stop) {}

    void feed(const char* data, size_t size);
    // Call once after the last chunk.
    void finish();

    int64_t total_lines() const { return completed_lines_; }
    std::string take_listing() { return std::move(listing_); }

private:
    void append_to_listing(const char* begin, const char* end);
    void end_line();
    void count_remaining(const char* begin, const char* end);

    int64_t first_;
    int64_t stop_;
    int64_t completed_lines_ = 0;
    bool inside_line_ = false;   // bytes of the unfinished line have been seen
    bool listing_line_ = false;  // the unfinished line is being listed
    size_t line_start_ = 0;      // where the listed line's bytes begin in listing_
    std::string listing_;
};

}  // namespace tallwick
