// One file's matching lines with the lines around them, grouped for Grep's content mode.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "tools/builtin/search/reporting/grep_report.hpp"

namespace tallwick {

// Each match widens to a range of `before` lines above and `after` below;
// ranges that overlap or touch merge into one group, and groups are set
// apart by "--". `matching_numbers` are ascending 1-based line numbers.
// The file's lines are handed to it in order, a block at a time, so a file
// too large to hold is written as it is read again.
class ContextWriter {
public:
    ContextWriter(GrepReport& report, std::string_view path, const std::vector<uint64_t>& matching_numbers,
                  int32_t before, int32_t after);

    // Whole lines, the first of them numbered `first_number`.
    void write_block(std::string_view text, uint64_t first_number);
    // Nothing later in the file is written.
    bool done() const { return next_range_ >= ranges_.size() || report_.is_full(); }

private:
    struct LineRange {
        uint64_t first;  // 0-based line indexes, both inclusive
        uint64_t last;
    };

    void write_line(uint64_t index, std::string_view line);

    GrepReport& report_;
    std::string_view path_;
    const std::vector<uint64_t>& matching_numbers_;
    std::vector<LineRange> ranges_;
    size_t next_range_ = 0;
    size_t next_match_ = 0;
};

// The same for a file held whole.
void add_context_block(GrepReport& report, std::string_view path, std::string_view text,
                       const std::vector<uint64_t>& matching_numbers, int32_t before, int32_t after);

}  // namespace tallwick
