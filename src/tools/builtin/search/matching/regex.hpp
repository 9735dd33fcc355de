// A PCRE2 pattern compiled with ECMAScript-like meanings, searched with bounded effort.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tallwick {

// The pattern did not compile; the message is PCRE2's own.
class RegexError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct RegexOptions {
    bool caseless = false;
    // "^" and "$" also match at line breaks inside the subject.
    bool multiline = false;
    // Every step is counted, so that search_within can hold a search to a
    // total over all the places it starts from (the engine's own step limit
    // holds for each place alone). Several times slower.
    bool counted = false;
};

enum class MatchStatus { found, not_found, failed };

struct MatchOutcome {
    MatchStatus status = MatchStatus::not_found;
    size_t start = 0;     // offset of the match in the subject, when found
    int error_code = 0;   // PCRE2's code, when failed (a limit was hit)
    bool out_of_steps = false;  // failed on the step limit (not memory or depth)
};

// The most steps one search may take: enough for any sane pattern on one
// line; a pathological one stops here after a few tens of milliseconds
// instead of running for hours.
inline constexpr uint32_t kMaxMatchSteps = 10'000'000;

// One compiled pattern with its own match state: cheap to search many times,
// not to be shared between threads.
class Regex {
public:
    Regex(std::string_view pattern, RegexOptions options);
    ~Regex();
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;

    // Finds the leftmost match at or after start_offset. A match that runs
    // out of its step or memory budget is reported as failed, never as a miss.
    // `max_steps` lowers the step limit for this search.
    MatchOutcome search(std::string_view subject, size_t start_offset = 0, uint32_t max_steps = kMaxMatchSteps) const;

    // For a pattern compiled `counted`: the same search held to `total_steps`
    // over all its start places, failing as the step limit does past them.
    // A cancel of this thread's step ends it early, failed with kCancelledSearch.
    MatchOutcome search_within(std::string_view subject, uint64_t total_steps) const;

    // Whether the engine knows a byte every match starts with (or starts
    // only at line beginnings), and so skips ahead to candidates by itself.
    bool skips_to_match_starts() const;

private:
    struct Compiled;
    std::unique_ptr<Compiled> compiled_;
};

// The error code of a counted search that stopped for a cancel.
int cancelled_search_code();

// PCRE2's text for an error code, such as "match limit exceeded".
std::string regex_error_text(int error_code);

}  // namespace tallwick
