// The line window of the Read tool: listing the window, counting past it.
#include "tools/builtin/files/line_window.hpp"

#include <algorithm>
#include <cstring>

namespace tallwick {
namespace {

// Counting into byte-wide lanes, summed before any can overflow, lets the
// compiler compare and add a whole vector of bytes per instruction; this is
// the whole cost of reading past the window.
size_t count_line_feeds(const char* begin, const char* end) {
    constexpr size_t kLanes = 32;
    constexpr size_t kRoundsBeforeOverflow = 255;
    size_t count = 0;
    const char* p = begin;
    while (static_cast<size_t>(end - p) >= kLanes * kRoundsBeforeOverflow) {
        uint8_t lanes[kLanes] = {};
        for (size_t round = 0; round < kRoundsBeforeOverflow; ++round, p += kLanes) {
            for (size_t lane = 0; lane < kLanes; ++lane) lanes[lane] += (p[lane] == '\n');
        }
        for (uint8_t lane_count : lanes) count += lane_count;
    }
    for (; p < end; ++p) count += (*p == '\n');
    return count;
}

}  // namespace

void LineWindow::feed(const char* data, size_t size) {
    const char* p = data;
    const char* end = data + size;
    while (p < end) {
        if (completed_lines_ >= stop_) {
            count_remaining(p, end);
            return;
        }
        const char* line_feed = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        const char* line_end = line_feed ? line_feed : end;
        if (completed_lines_ >= first_) append_to_listing(p, line_end);
        if (line_feed == nullptr) {
            inside_line_ = true;
            return;
        }
        end_line();
        p = line_feed + 1;
    }
}

void LineWindow::finish() {
    if (inside_line_) end_line();
}

void LineWindow::append_to_listing(const char* begin, const char* end) {
    if (!listing_line_) {
        listing_ += std::to_string(completed_lines_ + 1);
        listing_ += '\t';
        line_start_ = listing_.size();
        listing_line_ = true;
        line_bytes_ = 0;
        line_cut_ = false;
    }
    if (begin == end) return;
    size_t size = static_cast<size_t>(end - begin);
    // One byte past the cap is kept until the line ends: it may be the
    // carriage return that does not count.
    size_t room = line_bytes_ < max_line_bytes_ + 1 ? max_line_bytes_ + 1 - line_bytes_ : 0;
    if (!line_cut_) listing_.append(begin, std::min(size, room));
    line_bytes_ += size;
    last_line_byte_ = end[-1];
    if (!line_cut_ && line_bytes_ > max_line_bytes_ + 1) cut_line();
}

// Drops what is past the cap, and the start of a UTF-8 character the cap split.
void LineWindow::cut_line() {
    line_cut_ = true;
    std::string_view line(listing_.data() + line_start_, listing_.size() - line_start_);
    listing_.resize(line_start_ + utf8_cut_point(line, max_line_bytes_));
}

void LineWindow::end_listed_line() {
    uint64_t line_length = line_bytes_ - (last_line_byte_ == '\r' && line_bytes_ > 0 ? 1 : 0);
    if (!line_cut_ && line_length > max_line_bytes_) cut_line();
    if (line_cut_) {
        size_t shown = listing_.size() - line_start_;
        listing_ += line_cut_note(shown, line_length);
    } else if (listing_.size() > line_start_ && listing_.back() == '\r') {
        listing_.pop_back();
    }
    listing_ += '\n';
    listing_line_ = false;
}

void LineWindow::end_line() {
    if (listing_line_) end_listed_line();
    ++completed_lines_;
    inside_line_ = false;
}

void LineWindow::count_remaining(const char* begin, const char* end) {
    completed_lines_ += static_cast<int64_t>(count_line_feeds(begin, end));
    inside_line_ = end[-1] != '\n';
}

}  // namespace tallwick
