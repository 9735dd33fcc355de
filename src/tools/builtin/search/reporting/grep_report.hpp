// Grep's result text: the entries of one output mode, paged by offset and head_limit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/builtin/search/reporting/grep_request.hpp"

namespace tallwick {

// Costly lines (whose matching takes more steps than their length allows)
// one call matches in full. Each may cost the regex engine's whole step
// limit for a line, so this bounds the effort a pattern that backtracks
// wildly spends on a tree full of lines shaped for it; below it the effort
// is linear in the bytes searched.
inline constexpr uint64_t kMaxCostlyLines = 50;

// Entries are output lines in content mode and files otherwise. Only the
// first offset + limit entries are kept, and the first offset of those are
// not shown; once that many are kept, nothing later can change the result.
class GrepReport {
public:
    GrepReport(GrepMode mode, int32_t offset, int32_t head_limit);

    bool is_full() const { return kept_ >= keep_at_most_; }
    // How many more entries are kept.
    uint64_t room() const { return static_cast<uint64_t>(keep_at_most_ - kept_); }

    // Content mode: "path:N:text" for a matching line, "path-N-text" for a
    // context line, and "--" between the context groups of one file. A text
    // longer than kMaxShownLineBytes is cut, with a note, as Read cuts it.
    void add_line(std::string_view path, char separator, uint64_t number, std::string_view text);
    void add_group_separator();
    // The other modes: a file with `count` matching lines.
    void add_file(std::string_view path, uint64_t count);
    // A line whose matching hit a limit; reported after the entries, never paged.
    void add_failure(std::string_view path, uint64_t number, int error_code);
    // A costly line; false, with a note, once kMaxCostlyLines were matched:
    // the search is then over (stopped()) and this line is not matched.
    bool add_costly_line(std::string_view path, uint64_t number);
    bool stopped() const { return costly_lines_ > kMaxCostlyLines; }
    // A file, from line `number` on, not searched: its line is longer than `max_line_bytes`.
    void add_overlong_line(std::string_view path, uint64_t number, uint64_t max_line_bytes);

    std::string text() const;

private:
    bool keep_entry();

    GrepMode mode_;
    int64_t offset_;
    int64_t keep_at_most_;
    int64_t kept_ = 0;
    std::string shown_;
    std::string failures_;
    uint64_t costly_lines_ = 0;
};

}  // namespace tallwick
