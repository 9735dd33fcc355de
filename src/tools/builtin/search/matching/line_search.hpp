// Finds the lines of a text that hold a match of a content pattern.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "tools/builtin/search/matching/literal_finder.hpp"
#include "tools/builtin/search/matching/regex.hpp"

namespace tallwick {

// A line's text: split at line feeds, one trailing carriage return removed.
struct LineSpan {
    size_t begin = 0;
    size_t end = 0;
    size_t next = 0;  // where the following line begins
};

// A matching line; number is 1-based, or 0 when line numbers were not asked for.
struct MatchedLine {
    uint64_t number = 0;
    LineSpan span;
};

class LineSink {
public:
    // Returns false to stop the scan of this text.
    virtual bool on_match(const MatchedLine& line) = 0;
    // Matching this line hit a limit, so whether it matches is unknown.
    // Returns false to stop the scan of this text.
    virtual bool on_failure(uint64_t line_number, int error_code) = 0;
    // Matching this line takes more steps than its length allows a sane
    // pattern; it is matched again with the full limit unless this returns
    // false, which stops the scan of this text before the line.
    virtual bool on_costly_line(uint64_t line_number) = 0;

protected:
    ~LineSink() = default;
};

// The line holding offset `at` (which must not lie before line_begin, a line start).
LineSpan line_around(std::string_view text, size_t line_begin, size_t at);

class LineMatcher {
public:
    // Throws RegexError when the pattern does not compile.
    LineMatcher(std::string_view pattern, bool caseless);

    // Reports the matching lines of `text` in order, each line matched on its
    // own as if it were the whole subject. Throws Cancelled (or what a signal
    // handler raised) when the step is stopped meanwhile: a text of costly
    // lines can take minutes.
    void scan(std::string_view text, bool number_lines, LineSink& sink) const;

private:
    friend class LineScan;

    Regex line_regex_;
    // The same, for the few costly lines: held to a total of steps per line.
    Regex counted_line_regex_;
    // A form of the pattern that cannot match a line feed, run over many
    // lines at once to find candidate lines quickly; absent when no such form
    // keeps the search exact, and the lines are then matched one by one.
    std::optional<Regex> buffer_regex_;
    // Bytes every match contains: only lines holding them are matched at
    // all, and a text without them costs one fast scan. Absent when the
    // pattern requires no bytes that can be told.
    std::optional<LiteralFinder> literal_;
};

}  // namespace tallwick
