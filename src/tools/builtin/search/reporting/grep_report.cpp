// Collects Grep's entries as they are found and formats the paged result.
#include "tools/builtin/search/reporting/grep_report.hpp"

#include <limits>

#include "tools/builtin/io/line_cut.hpp"
#include "tools/builtin/search/matching/regex.hpp"

namespace tallwick {

// The sum is taken in 64 bits, as two large 32-bit values could overflow. Offset 10 with limit 5
// keeps 15 entries and shows the last 5; a limit of zero or less keeps everything.
GrepReport::GrepReport(GrepMode mode, int32_t offset, int32_t head_limit)
    : mode_(mode),
      offset_(offset),
      keep_at_most_(head_limit > 0 ? int64_t{offset} + head_limit : std::numeric_limits<int64_t>::max()) {}

// Counts the entry even when the offset hides it, and returns whether to show it. With offset 2
// the first two calls return false and the third true.
bool GrepReport::keep_entry() {
    if (is_full()) return false;
    return kept_++ >= offset_;
}

void GrepReport::add_line(std::string_view path, char separator, uint64_t number, std::string_view text) {
    if (!keep_entry()) return;
    shown_.append(path);
    shown_ += separator;
    shown_ += std::to_string(number);
    shown_ += separator;
    // Lines as long as a file may be would make the report as large as the files.
    size_t shown = utf8_cut_point(text, kMaxShownLineBytes);
    shown_.append(text.substr(0, shown));
    if (shown < text.size()) shown_ += line_cut_note(shown, text.size());
    shown_ += '\n';
}

// A separator uses up a place in the page just as a line does.
void GrepReport::add_group_separator() {
    if (keep_entry()) shown_ += "--\n";
}

void GrepReport::add_file(std::string_view path, uint64_t count) {
    if (!keep_entry()) return;
    shown_.append(path);
    if (mode_ == GrepMode::count) {
        shown_ += ':';
        shown_ += std::to_string(count);
    }
    shown_ += '\n';
}

void GrepReport::add_failure(std::string_view path, uint64_t number, int error_code) {
    failures_.append(path);
    failures_ += ':';
    failures_ += std::to_string(number);
    failures_ += ": error: regex match failed: ";
    failures_ += regex_error_text(error_code);
    failures_ += '\n';
}

bool GrepReport::add_costly_line(std::string_view path, uint64_t number) {
    // The count goes up before the test, so the 50th costly line still passes and the 51st is
    // refused, leaving the count above the limit, which is what stopped() looks for.
    if (++costly_lines_ <= kMaxCostlyLines) return true;
    failures_.append(path);
    failures_ += ':';
    failures_ += std::to_string(number);
    failures_ += ": error: search stopped: matching took too many steps on " + std::to_string(kMaxCostlyLines) +
                 " lines before this one; this line and all after it were not searched\n";
    return false;
}

void GrepReport::add_overlong_line(std::string_view path, uint64_t number, uint64_t max_line_bytes) {
    failures_.append(path);
    failures_ += ':';
    failures_ += std::to_string(number);
    failures_ += ": error: line longer than " + std::to_string(max_line_bytes) +
                 " bytes; this line and the rest of the file were not searched\n";
}

std::string GrepReport::text() const {
    // Entries hidden by the offset count in kept_ too, so an offset past the last entry gives
    // empty text, not "(no matches)".
    std::string result = kept_ == 0 ? std::string("(no matches)") : shown_;
    if (failures_.empty()) return result;
    // Only "(no matches)" lacks a line feed at its end; shown entries bring their own, and an
    // empty result needs none before the failures.
    if (!result.empty() && result.back() != '\n') result += '\n';
    return result + failures_;
}

}  // namespace tallwick
