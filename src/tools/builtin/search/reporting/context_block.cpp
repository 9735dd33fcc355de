// Builds the merged line ranges of one file and writes them as context groups.
#include "tools/builtin/search/reporting/context_block.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace tallwick {

// The file's length is not known yet: a range that runs past its end is cut
// short by the end of its lines.
ContextWriter::ContextWriter(GrepReport& report, std::string_view path, const std::vector<uint64_t>& matching_numbers,
                             int32_t before, int32_t after)
    : report_(report), path_(path), matching_numbers_(matching_numbers) {
    // One below the maximum, so that `last + 1` in the merge test below cannot wrap around to 0.
    constexpr uint64_t kLastIndex = std::numeric_limits<uint64_t>::max() - 1;
    uint64_t lines_before = static_cast<uint64_t>(std::max(before, 0));
    uint64_t lines_after = static_cast<uint64_t>(std::max(after, 0));
    for (uint64_t number : matching_numbers) {
        uint64_t index = number - 1;
        LineRange range{index > lines_before ? index - lines_before : 0, std::min(index + lines_after, kLastIndex)};
        if (ranges_.empty() || ranges_.back().last + 1 < range.first) {
            ranges_.push_back(range);
        } else {
            ranges_.back().last = std::max(ranges_.back().last, range.last);
        }
    }
}

// The range and match positions carry over between calls, so blocks must follow one another
// without a gap: a range is left only on reaching exactly its last index.
void ContextWriter::write_block(std::string_view text, uint64_t first_number) {
    uint64_t index = first_number - 1;
    // Testing done() before each line also keeps next_range_ a valid index into ranges_ for the
    // body.
    for (size_t at = 0; at < text.size() && !done(); ++index) {
        const void* line_feed = std::memchr(text.data() + at, '\n', text.size() - at);
        size_t end = line_feed == nullptr ? text.size() : static_cast<size_t>(static_cast<const char*>(line_feed) - text.data());
        if (index >= ranges_[next_range_].first) {
            size_t text_end = end > at && text[end - 1] == '\r' ? end - 1 : end;
            write_line(index, text.substr(at, text_end - at));
        }
        // Without a final line feed this steps past the size and ends the loop; after one it lands
        // on the size, so no empty extra line is written.
        at = end + 1;
    }
}

void ContextWriter::write_line(uint64_t index, std::string_view line) {
    // Only a range's first line gets a separator, and the first range gets none. The separator
    // takes a place in the report, so it may fill it and leave this line out.
    if (index == ranges_[next_range_].first && next_range_ > 0) report_.add_group_separator();
    while (next_match_ < matching_numbers_.size() && matching_numbers_[next_match_] < index + 1) ++next_match_;
    bool matches = next_match_ < matching_numbers_.size() && matching_numbers_[next_match_] == index + 1;
    report_.add_line(path_, matches ? ':' : '-', index + 1, line);
    if (index == ranges_[next_range_].last) ++next_range_;
}

void add_context_block(GrepReport& report, std::string_view path, std::string_view text,
                       const std::vector<uint64_t>& matching_numbers, int32_t before, int32_t after) {
    if (matching_numbers.empty()) return;
    ContextWriter writer(report, path, matching_numbers, before, after);
    writer.write_block(text, 1);
}

}  // namespace tallwick
