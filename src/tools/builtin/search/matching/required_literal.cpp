// Walks a pattern's top level token by token, collecting runs of bytes that every match must contain.
#include "tools/builtin/search/matching/required_literal.hpp"

#include <cctype>
#include <cstring>
#include <optional>

namespace tallwick {
namespace {

// Escapes that stand for one class of bytes or an assertion, taking no
// argument after the letter. Any other letter escape ends the scan.
bool is_simple_escape(char c) { return c != '\0' && std::strchr("dDwWsShHvVRXbBAzZGKtnrfea", c) != nullptr; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

class LiteralScan {
public:
    explicit LiteralScan(std::string_view pattern) : pattern_(pattern) {}

    std::string run() {
        while (at_ < pattern_.size()) {
            if (!step()) return {};
        }
        end_run();
        return best_;
    }

private:
    bool step() {
        char c = pattern_[at_];
        switch (c) {
            case '|': return false;
            case '(': return skip_group() && after_atom();
            case '[': return skip_class() && after_atom();
            case '.':
            case '^':
            case '$': ++at_; return after_atom();
            case '*':
            case '+':
            case '?':
            case '{': return false;  // a quantifier with nothing before it; leave such patterns alone
            case '\\': return escape();
            default: ++at_; return literal(c);
        }
    }

    bool escape() {
        if (at_ + 1 >= pattern_.size()) return false;
        char c = pattern_[at_ + 1];
        at_ += 2;
        if (std::isalnum(static_cast<unsigned char>(c)) == 0) return literal(c);
        if (!is_simple_escape(c)) return false;
        return after_atom();
    }

    // A byte that must appear once, unless a quantifier makes it optional.
    bool literal(char c) {
        std::optional<size_t> least = quantifier_minimum();
        if (!least) {
            run_ += c;
            return true;
        }
        if (*least > 0) run_ += c;
        end_run();
        return true;
    }

    // Anything but a plain byte ends the run; its quantifier is skipped.
    bool after_atom() {
        end_run();
        quantifier_minimum();
        return true;
    }

    // Reads a quantifier at the current position, if any, with its lazy or
    // possessive mark; returns how many repetitions it requires at least.
    std::optional<size_t> quantifier_minimum() {
        if (at_ >= pattern_.size()) return std::nullopt;
        char c = pattern_[at_];
        size_t least = 0;
        if (c == '*' || c == '?') {
            ++at_;
        } else if (c == '+') {
            least = 1;
            ++at_;
        } else if (c == '{') {
            std::optional<size_t> braced = braced_minimum();
            if (!braced) return std::nullopt;  // not a quantifier: "{" is then a plain byte
            least = *braced;
        } else {
            return std::nullopt;
        }
        if (at_ < pattern_.size() && (pattern_[at_] == '?' || pattern_[at_] == '+')) ++at_;
        // A repeated byte cannot be followed by the next one at a fixed place.
        return least == 0 ? 0 : 1;
    }

    // "{n}", "{n,}" or "{n,m}"; consumes it and returns n.
    std::optional<size_t> braced_minimum() {
        size_t i = at_ + 1;
        size_t digits_begin = i;
        while (i < pattern_.size() && is_digit(pattern_[i])) ++i;
        if (i == digits_begin) return std::nullopt;
        size_t least = 0;
        for (size_t d = digits_begin; d < i && least < 1000; ++d) {
            least = least * 10 + static_cast<size_t>(pattern_[d] - '0');
        }
        if (i < pattern_.size() && pattern_[i] == ',') {
            ++i;
            while (i < pattern_.size() && is_digit(pattern_[i])) ++i;
        }
        if (i >= pattern_.size() || pattern_[i] != '}') return std::nullopt;
        at_ = i + 1;
        return least;
    }

    // A group is skipped whole: what it requires depends on what is inside.
    // Inline options ("(?i)") change the rest of the pattern, so they end the scan.
    // "(*" starts a verb or a start-of-pattern setting such as the newline convention.
    bool skip_group() {
        if (at_ + 1 < pattern_.size() && pattern_[at_ + 1] == '*') return false;
        if (at_ + 1 < pattern_.size() && pattern_[at_ + 1] == '?' && sets_options(at_ + 2)) return false;
        int depth = 0;
        while (at_ < pattern_.size()) {
            char c = pattern_[at_];
            if (c == '\\') {
                if (at_ + 1 < pattern_.size() && pattern_[at_ + 1] == 'Q') return false;
                at_ += 2;
            } else if (c == '[') {
                if (!skip_class()) return false;
            } else {
                ++at_;
                if (c == '(') ++depth;
                if (c == ')' && --depth == 0) return true;
            }
        }
        return false;
    }

    bool sets_options(size_t i) const {
        while (i < pattern_.size() && (std::isalpha(static_cast<unsigned char>(pattern_[i])) || pattern_[i] == '-' ||
                                       pattern_[i] == '^')) {
            ++i;
        }
        return i < pattern_.size() && pattern_[i] == ')';
    }

    // With empty classes allowed, a "]" right after "[" or "[^" closes the
    // class; POSIX names and \Q inside end the scan.
    bool skip_class() {
        size_t i = at_ + 1;
        if (i < pattern_.size() && pattern_[i] == '^') ++i;
        while (i < pattern_.size()) {
            char c = pattern_[i];
            if (c == ']') {
                at_ = i + 1;
                return true;
            }
            if (c == '[') return false;
            if (c == '\\') {
                if (i + 1 >= pattern_.size() || pattern_[i + 1] == 'Q') return false;
                i += 2;
            } else {
                ++i;
            }
        }
        return false;
    }

    void end_run() {
        if (run_.size() > best_.size()) best_ = run_;
        run_.clear();
    }

    std::string_view pattern_;
    size_t at_ = 0;
    std::string run_;
    std::string best_;
};

}  // namespace

std::string required_literal(std::string_view pattern) { return LiteralScan(pattern).run(); }

}  // namespace tallwick
