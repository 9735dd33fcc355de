// Line search: a whole-text pass finds candidate lines, each confirmed on its own.
//
// Matching line by line costs one regex call per line. Instead a form of the
// pattern that cannot match a line feed, compiled with "^" and "$" at every
// line break, runs over a chunk of many lines and stops at the first place
// that may match; only the line holding it is then matched alone, which is
// exact (a carriage return may still make the two differ). Lines before that
// place cannot match: their own match would have been found first. A chunk
// that hits a limit as a whole is searched again line by line, so every
// limit failure is tied to one line.
#include "tools/builtin/search/matching/line_search.hpp"

#include <algorithm>
#include <cstring>

#include "core/cancellation.hpp"
#include "tools/builtin/io/long_read_check.hpp"
#include "tools/builtin/search/matching/buffer_pattern.hpp"
#include "tools/builtin/search/matching/required_literal.hpp"

namespace tallwick {
namespace {

// Chunks end at a line break after this many bytes: large enough to make
// the per-call cost vanish, small enough to bound the work redone line by
// line after a limit failure, and the work between two looks for a cancel.
constexpr size_t kChunkBytes = 64 << 10;

// Lines holding the literal without matching, before the literal's worth is
// judged, and the fewest bytes per such line that keep it worthwhile.
constexpr uint64_t kMissesBeforeJudging = 64;
constexpr uint64_t kBytesPerMissWorthwhile = 1024;

// Lines matched alone between two looks for the host's signals: a look
// costs a clock read, a line up to the regex engine's limit. A cancel is
// looked for before every line, which costs one atomic load.
constexpr uint64_t kConfirmsBetweenSignalChecks = 16;

// The steps a line may take from each place a match may start before it
// counts as costly: enough for any pattern that does not backtrack wildly.
// The engine's limit holds for each place alone, so the same limit also
// serves a search over many lines at once; one that needs more is done
// again line by line.
constexpr uint32_t kStepsPerStart = 10'000;

// All the steps a costly line may take, over all its start places: some
// tens of milliseconds.
constexpr uint64_t kStepsPerCostlyLine = 4'000'000;

size_t find_byte(std::string_view text, size_t from, size_t to, char byte) {
    const void* hit = std::memchr(text.data() + from, byte, to - from);
    return hit == nullptr ? to : static_cast<size_t>(static_cast<const char*>(hit) - text.data());
}

size_t chunk_end_after(std::string_view text, size_t begin) {
    if (text.size() - begin <= kChunkBytes) return text.size();
    size_t line_feed = find_byte(text, begin + kChunkBytes, text.size(), '\n');
    return line_feed == text.size() ? line_feed : line_feed + 1;
}

// Counts line feeds incrementally; positions asked for never go backwards.
class LineNumbers {
public:
    explicit LineNumbers(std::string_view text) : text_(text) {}
    uint64_t number_at(size_t line_begin) {
        counted_ += static_cast<uint64_t>(
            std::count(text_.data() + counted_up_to_, text_.data() + line_begin, '\n'));
        counted_up_to_ = line_begin;
        return counted_ + 1;
    }

private:
    std::string_view text_;
    size_t counted_up_to_ = 0;
    uint64_t counted_ = 0;
};

}  // namespace

LineSpan line_around(std::string_view text, size_t line_begin, size_t at) {
    size_t begin = line_begin;
    if (at > line_begin) {
        const void* last = memrchr(text.data() + line_begin, '\n', at - line_begin);
        if (last != nullptr) begin = static_cast<size_t>(static_cast<const char*>(last) - text.data()) + 1;
    }
    size_t line_feed = find_byte(text, at, text.size(), '\n');
    size_t end = line_feed;
    if (end > begin && text[end - 1] == '\r') --end;
    return {begin, end, line_feed == text.size() ? line_feed : line_feed + 1};
}

LineMatcher::LineMatcher(std::string_view pattern, bool caseless)
    : line_regex_(pattern, RegexOptions{caseless, false}),
      counted_line_regex_(pattern, RegexOptions{caseless, false, true}) {
    std::optional<std::string> buffer_pattern = single_line_buffer_pattern(pattern);
    if (buffer_pattern) {
        try {
            buffer_regex_.emplace(*buffer_pattern, RegexOptions{caseless, true});
        } catch (const RegexError&) {
            // Searching line by line is always exact, only slower.
        }
    }
    // When the engine knows the byte a match starts with, its own skipping
    // (vectorised, pairs of bytes) beats a literal search; a single byte is
    // left to it always.
    if (buffer_regex_ && buffer_regex_->skips_to_match_starts()) return;
    std::string literal = required_literal(pattern);
    if (literal.size() >= 2) literal_.emplace(literal, caseless);
}

// The state of one scan over one text.
class LineScan {
public:
    LineScan(const LineMatcher& matcher, std::string_view text, bool number_lines, LineSink& sink)
        : matcher_(matcher), text_(text), number_lines_(number_lines), sink_(sink), numbers_(text) {}

    void run() {
        use_literal_ = matcher_.literal_.has_value();
        for (size_t begin = 0; begin < text_.size();) {
            check_interrupt_();
            size_t end = chunk_end_after(text_, begin);
            if (!scan_chunk(begin, end)) return;
            begin = end;
        }
    }

private:
    bool scan_chunk(size_t begin, size_t end) {
        if (use_literal_) return scan_chunk_by_literal(begin, end);
        if (matcher_.buffer_regex_) return scan_chunk_whole(begin, end);
        return scan_chunk_linewise(begin, end);
    }

    // Lines without the literal cannot match, so only the lines holding it
    // are matched. When it turns up in line after line that does not match
    // (a common literal in a selective pattern), the whole-text pattern is
    // cheaper for the rest of the text.
    bool scan_chunk_by_literal(size_t begin, size_t end) {
        for (size_t cursor = begin; cursor < end;) {
            size_t hit = matcher_.literal_->find(text_, cursor, end);
            if (hit == std::string_view::npos) return true;
            LineSpan line = line_around(text_, cursor, hit);
            uint64_t matches_before = matches_;
            if (!confirm(line)) return false;
            cursor = line.next;
            if (matches_ == matches_before && literal_stops_paying(cursor)) {
                use_literal_ = false;
                return scan_chunk(cursor, end);
            }
        }
        return true;
    }

    bool literal_stops_paying(size_t scanned) {
        ++misses_;
        return matcher_.buffer_regex_ && misses_ >= kMissesBeforeJudging && scanned / misses_ < kBytesPerMissWorthwhile;
    }

    bool scan_chunk_whole(size_t begin, size_t end) {
        std::string_view chunk = text_.substr(begin, end - begin);
        for (size_t cursor = begin; cursor < end;) {
            MatchOutcome found = matcher_.buffer_regex_->search(chunk, cursor - begin, kStepsPerStart);
            if (found.status == MatchStatus::not_found) return true;
            if (found.status == MatchStatus::failed) return scan_chunk_linewise(cursor, end);
            size_t at = begin + found.start;
            // An empty match after the chunk's last line feed lies on no line.
            if (at == end && (at == 0 || text_[at - 1] == '\n')) return true;
            LineSpan line = line_around(text_, cursor, at);
            if (!confirm(line)) return false;
            cursor = line.next;
        }
        return true;
    }

    bool scan_chunk_linewise(size_t begin, size_t end) {
        for (size_t cursor = begin; cursor < end;) {
            LineSpan line = line_around(text_, cursor, cursor);
            if (!confirm(line)) return false;
            cursor = line.next;
        }
        return true;
    }

    bool confirm(const LineSpan& line) {
        if (++confirms_ % kConfirmsBetweenSignalChecks == 0) {
            check_interrupt_();
        } else {
            throw_if_cancelled();
        }
        std::string_view subject = text_.substr(line.begin, line.end - line.begin);
        MatchOutcome found = matcher_.line_regex_.search(subject, 0, kStepsPerStart);
        if (found.status == MatchStatus::failed) {
            // Costly lines are counted against the call's effort, and each is
            // held to a total of steps however many places it starts from.
            check_interrupt_();
            if (!sink_.on_costly_line(numbers_.number_at(line.begin))) return false;
            if (found.out_of_steps) found = matcher_.counted_line_regex_.search_within(subject, kStepsPerCostlyLine);
            if (found.status == MatchStatus::failed && found.error_code == cancelled_search_code()) throw_if_cancelled();
        }
        if (found.status == MatchStatus::found) return report_match(line);
        if (found.status != MatchStatus::failed) return true;
        return sink_.on_failure(numbers_.number_at(line.begin), found.error_code);
    }

    bool report_match(const LineSpan& line) {
        ++matches_;
        uint64_t number = number_lines_ ? numbers_.number_at(line.begin) : 0;
        return sink_.on_match(MatchedLine{number, line});
    }

    const LineMatcher& matcher_;
    std::string_view text_;
    bool number_lines_;
    LineSink& sink_;
    LineNumbers numbers_;
    bool use_literal_ = false;
    uint64_t matches_ = 0;
    uint64_t misses_ = 0;  // lines that held the literal but did not match
    uint64_t confirms_ = 0;
    LongReadCheck check_interrupt_;
};

void LineMatcher::scan(std::string_view text, bool number_lines, LineSink& sink) const {
    LineScan(*this, text, number_lines, sink).run();
}

}  // namespace tallwick
