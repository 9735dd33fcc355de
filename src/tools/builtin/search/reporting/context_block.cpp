// Builds the merged line ranges of one file and writes them as context groups.
#include "tools/builtin/search/reporting/context_block.hpp"

#include <algorithm>
#include <cstring>

#include "tools/builtin/search/matching/line_search.hpp"

namespace tallwick {
namespace {

struct LineRange {
    uint64_t first;  // 0-based line indexes, both inclusive
    uint64_t last;
};

std::vector<size_t> line_starts(std::string_view text) {
    std::vector<size_t> starts;
    for (size_t at = 0; at < text.size();) {
        starts.push_back(at);
        const void* line_feed = std::memchr(text.data() + at, '\n', text.size() - at);
        at = line_feed == nullptr ? text.size() : static_cast<size_t>(static_cast<const char*>(line_feed) - text.data()) + 1;
    }
    return starts;
}

std::vector<LineRange> merged_ranges(const std::vector<uint64_t>& matching_numbers, uint64_t line_count,
                                     uint64_t before, uint64_t after) {
    std::vector<LineRange> ranges;
    for (uint64_t number : matching_numbers) {
        uint64_t index = number - 1;
        LineRange range{index > before ? index - before : 0, std::min(index + after, line_count - 1)};
        if (ranges.empty() || ranges.back().last + 1 < range.first) {
            ranges.push_back(range);
        } else {
            ranges.back().last = std::max(ranges.back().last, range.last);
        }
    }
    return ranges;
}

}  // namespace

void add_context_block(GrepReport& report, std::string_view path, std::string_view text,
                       const std::vector<uint64_t>& matching_numbers, int32_t before, int32_t after) {
    if (matching_numbers.empty()) return;
    std::vector<size_t> starts = line_starts(text);
    std::vector<LineRange> ranges = merged_ranges(matching_numbers, starts.size(), static_cast<uint64_t>(before),
                                                  static_cast<uint64_t>(after));
    auto next_match = matching_numbers.begin();
    for (size_t r = 0; r < ranges.size() && !report.is_full(); ++r) {
        if (r > 0) report.add_group_separator();
        for (uint64_t index = ranges[r].first; index <= ranges[r].last; ++index) {
            while (next_match != matching_numbers.end() && *next_match < index + 1) ++next_match;
            bool matches = next_match != matching_numbers.end() && *next_match == index + 1;
            LineSpan line = line_around(text, starts[index], starts[index]);
            report.add_line(path, matches ? ':' : '-', index + 1, text.substr(line.begin, line.end - line.begin));
        }
    }
}

}  // namespace tallwick
