// Backtracking wildcard match that gives up early: a star never retries past what cannot help.
//
// Plain recursion over stars is exponential in the number of stars. Two
// verdicts cut it short: once the text runs out while the pattern still needs
// a byte, no outer star can help (giving it more only leaves less text); and
// once a one-component star meets a "/" it cannot cross, only an outer "**"
// taking more can still lead to a match.
#include "tools/builtin/search/walking/wildcard_match.hpp"

#include <cctype>
#include <cstring>

namespace tallwick {
namespace {

enum class Verdict { match, no_match, never, only_by_longer_crossing_star };

// The state of one match: positions are offsets into the pattern and text.
class WildcardMatch {
public:
    WildcardMatch(std::string_view pattern, std::string_view text) : pattern_(pattern), text_(text) {}

    bool run() { return match_from(0, 0) == Verdict::match; }

private:
    Verdict match_from(size_t p, size_t t) {
        while (p < pattern_.size()) {
            char c = pattern_[p];
            if (c == '*') return match_star(p, t);
            if (t == text_.size()) return Verdict::never;
            char byte = text_[t];
            if (c == '\\') {
                if (++p == pattern_.size()) return Verdict::never;
                if (pattern_[p] != byte) return Verdict::no_match;
                ++p;
            } else if (c == '?') {
                if (byte == '/') return Verdict::no_match;
                ++p;
            } else if (c == '[') {
                size_t after = 0;
                bool in_set = false;
                if (!read_set(p, byte, in_set, after)) return Verdict::never;
                if (!in_set || byte == '/') return Verdict::no_match;
                p = after;
            } else {
                if (c != byte) return Verdict::no_match;
                ++p;
            }
            ++t;
        }
        return t == text_.size() ? Verdict::match : Verdict::no_match;
    }

    Verdict match_star(size_t p, size_t t) {
        size_t stars_begin = p;
        while (p < pattern_.size() && pattern_[p] == '*') ++p;
        bool starts_component = stars_begin == 0 || pattern_[stars_begin - 1] == '/';
        bool ends_component = p == pattern_.size() || pattern_[p] == '/';
        bool crosses = p - stars_begin >= 2 && starts_component && ends_component;
        if (crosses && p < pattern_.size()) {
            // "**/" may stand for no directory at all.
            Verdict without = match_from(p + 1, t);
            if (without == Verdict::match) return without;
        }
        if (p == pattern_.size()) {
            if (crosses || std::memchr(text_.data() + t, '/', text_.size() - t) == nullptr) return Verdict::match;
            return Verdict::only_by_longer_crossing_star;
        }
        for (; t <= text_.size(); ++t) {
            Verdict rest = match_from(p, t);
            if (rest == Verdict::match || rest == Verdict::never) return rest;
            if (rest == Verdict::only_by_longer_crossing_star && !crosses) return rest;
            if (t == text_.size()) break;
            if (!crosses && text_[t] == '/') return Verdict::only_by_longer_crossing_star;
        }
        return Verdict::never;
    }

    // Reads the set opening at `open`; false when it is malformed.
    bool read_set(size_t open, char byte, bool& in_set, size_t& after) const {
        size_t i = open + 1;
        bool negated = i < pattern_.size() && (pattern_[i] == '!' || pattern_[i] == '^');
        if (negated) ++i;
        bool found = false;
        for (bool first = true;; first = false) {
            if (i >= pattern_.size()) return false;
            char c = pattern_[i];
            if (c == ']' && !first) break;
            if (c == '[' && i + 1 < pattern_.size() && pattern_[i + 1] == ':') {
                size_t close = pattern_.find(":]", i + 2);
                if (close == std::string_view::npos) return false;
                int known = class_holds(pattern_.substr(i + 2, close - i - 2), byte);
                if (known < 0) return false;
                found = found || known == 1;
                i = close + 2;
                continue;
            }
            char low = c;
            if (c == '\\') {
                if (++i >= pattern_.size()) return false;
                low = pattern_[i];
            }
            ++i;
            if (i + 1 < pattern_.size() && pattern_[i] == '-' && pattern_[i + 1] != ']') {
                ++i;
                char high = pattern_[i];
                if (high == '\\') {
                    if (++i >= pattern_.size()) return false;
                    high = pattern_[i];
                }
                ++i;
                auto u = static_cast<unsigned char>(byte);
                found = found || (static_cast<unsigned char>(low) <= u && u <= static_cast<unsigned char>(high));
            } else {
                found = found || low == byte;
            }
        }
        in_set = found != negated;
        after = i + 1;
        return true;
    }

    // 1 when the named class holds the byte, 0 when not, -1 for an unknown name.
    static int class_holds(std::string_view name, char byte) {
        int u = static_cast<unsigned char>(byte);
        struct Class {
            const char* name;
            int (*holds)(int);
        };
        static const Class kClasses[] = {
            {"alnum", isalnum}, {"alpha", isalpha}, {"blank", isblank}, {"cntrl", iscntrl},
            {"digit", isdigit}, {"graph", isgraph}, {"lower", islower}, {"print", isprint},
            {"punct", ispunct}, {"space", isspace}, {"upper", isupper}, {"xdigit", isxdigit},
        };
        for (const Class& known : kClasses) {
            if (name == known.name) return u < 128 && known.holds(u) ? 1 : 0;
        }
        return -1;
    }

    std::string_view pattern_;
    std::string_view text_;
};

}  // namespace

bool wildcard_matches(std::string_view pattern, std::string_view text) { return WildcardMatch(pattern, text).run(); }

size_t literal_prefix_length(std::string_view pattern) {
    size_t special = pattern.find_first_of("*?[\\");
    return special == std::string_view::npos ? pattern.size() : special;
}

}  // namespace tallwick
