// Rewrites a content pattern, token by token, so that it cannot match across a line feed.
#include "tools/builtin/search/matching/buffer_pattern.hpp"

#include <cctype>
#include <cstring>

namespace tallwick {
namespace {

bool is_word_byte(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// Escapes that never match a line feed and need no context beyond the line.
bool is_line_safe_escape(char c) { return c != '\0' && std::strchr("bBdwShVNtrfeaEgk", c) != nullptr; }

// Escapes that match a line feed among other bytes, in their line-feed-free form.
const char* without_line_feed(char c) {
    switch (c) {
        case 's': return "[^\\S\\n]";
        case 'D': return "[^\\d\\n]";
        case 'W': return "[^\\w\\n]";
        case 'H': return "[^\\h\\n]";
        case 'v': return "[^\\V\\n]";
        default: return nullptr;
    }
}

// After "(?": a non-capturing group, a named group, or case-insensitivity.
bool is_harmless_group_opening(std::string_view rest) {
    if (rest.empty()) return false;
    if (rest[0] == ':' || rest[0] == '\'') return true;
    if (rest[0] == 'P' && rest.size() > 1 && rest[1] == '<') return true;
    if (rest[0] == '<') return rest.size() > 1 && is_word_byte(rest[1]);
    return rest.size() > 1 && rest[0] == 'i' && (rest[1] == ')' || rest[1] == ':');
}

class Rewrite {
public:
    explicit Rewrite(std::string_view pattern) : pattern_(pattern) {}

    std::optional<std::string> run() {
        while (at_ < pattern_.size()) {
            if (!step()) return std::nullopt;
        }
        return out_;
    }

private:
    bool step() {
        char c = pattern_[at_];
        if (c == '\n') return false;
        if (c == '\\') return escape();
        if (c == '[') return bracket_class();
        if (c == '(') return group_opening();
        // "a++", "a*+", "a?+" and "a{2}+" are possessive.
        if (c == '+' && !out_.empty() && std::strchr("*+?}", out_.back()) != nullptr && !last_was_escape_) {
            return false;
        }
        out_ += c;
        last_was_escape_ = false;
        ++at_;
        return true;
    }

    bool escape() {
        if (at_ + 1 >= pattern_.size()) return false;
        char c = pattern_[at_ + 1];
        at_ += 2;
        last_was_escape_ = true;
        if (const char* replacement = without_line_feed(c)) {
            out_ += replacement;
            return true;
        }
        if (std::isalnum(static_cast<unsigned char>(c)) != 0 && !is_line_safe_escape(c)) return false;
        if (c == '\n') return false;
        out_ += '\\';
        out_ += c;
        return true;
    }

    // Negated classes get the line feed added to what they exclude; other
    // classes that might hold one are guarded by a look-ahead.
    bool bracket_class() {
        size_t end = class_end(at_);
        if (end == std::string_view::npos) return false;
        std::string_view body = pattern_.substr(at_, end - at_);  // from "[" up to the closing "]"
        bool negated = body.size() > 1 && body[1] == '^';
        if (negated) {
            out_.append(body);
            out_ += "\\n]";
        } else if (may_hold_line_feed(body)) {
            out_ += "(?:(?!\\n)";
            out_.append(body);
            out_ += "])";
        } else {
            out_.append(body);
            out_ += ']';
        }
        at_ = end + 1;
        last_was_escape_ = false;
        return true;
    }

    // The position of the "]" closing the class that opens at `open`, or npos
    // for anything but plain members and escapes. With empty classes allowed,
    // a "]" right after "[" or "[^" closes the class.
    size_t class_end(size_t open) const {
        size_t i = open + 1;
        if (i < pattern_.size() && pattern_[i] == '^') ++i;
        while (i < pattern_.size()) {
            char c = pattern_[i];
            if (c == ']') return i;
            if (c == '[' || c == '\n') return std::string_view::npos;
            if (c == '\\') {
                if (i + 1 >= pattern_.size() || pattern_[i + 1] == 'Q') return std::string_view::npos;
                i += 2;
            } else {
                ++i;
            }
        }
        return std::string_view::npos;
    }

    // Plain printable members and ranges between them never include a line feed.
    static bool may_hold_line_feed(std::string_view body) {
        for (char c : body) {
            if (c == '\\' || static_cast<unsigned char>(c) < 0x20) return true;
        }
        return false;
    }

    bool group_opening() {
        std::string_view rest = pattern_.substr(at_ + 1);
        if (!rest.empty() && rest[0] == '*') return false;
        if (!rest.empty() && rest[0] == '?' && !is_harmless_group_opening(rest.substr(1))) return false;
        out_ += '(';
        last_was_escape_ = false;
        ++at_;
        return true;
    }

    std::string_view pattern_;
    size_t at_ = 0;
    std::string out_;
    bool last_was_escape_ = false;
};

}  // namespace

std::optional<std::string> single_line_buffer_pattern(std::string_view pattern) { return Rewrite(pattern).run(); }

}  // namespace tallwick
