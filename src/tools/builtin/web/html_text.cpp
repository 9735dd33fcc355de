// HTML to text in four linear passes over UTF-8, each giving what its regular expression gives over Python's str.
#include "tools/builtin/web/html_text.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "tools/builtin/web/character_references.hpp"

namespace tallwick {
namespace {

// How much of a pass goes by between two calls of the check.
constexpr size_t kCheckEveryBytes = size_t{64} << 10;
constexpr char32_t kLastCodePoint = 0x10FFFF;
constexpr char32_t kReplacementCharacter = 0xFFFD;
// html.unescape reads at most this many characters of a name.
constexpr size_t kLongestNameRead = 32;

class Progress {
public:
    explicit Progress(const std::function<void()>& check) : check_(check) {}
    void at(size_t position) {
        if (position < next_) return;
        check_();
        next_ = position + kCheckEveryBytes;
    }

private:
    const std::function<void()>& check_;
    size_t next_ = kCheckEveryBytes;
};

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the character starting at `at`; 1 for a byte that starts none.
size_t character_length(std::string_view text, size_t at) {
    unsigned char lead = static_cast<unsigned char>(text[at]);
    size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (at + length > text.size()) return 1;
    for (size_t i = 1; i < length; ++i) {
        if (!is_continuation(static_cast<unsigned char>(text[at + i]))) return 1;
    }
    return length;
}

char32_t code_point_at(std::string_view text, size_t at, size_t length) {
    unsigned char lead = static_cast<unsigned char>(text[at]);
    if (length == 1) return lead < 0x80 ? lead : kReplacementCharacter;
    char32_t point = lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) point = (point << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    return point;
}

void append_utf8(std::string& out, char32_t point) {
    if (point < 0x80) {
        out += static_cast<char>(point);
    } else if (point < 0x800) {
        out += static_cast<char>(0xC0 | (point >> 6));
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
        out += static_cast<char>(0xE0 | (point >> 12));
        out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (point >> 18));
        out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    }
}

// White space as str.isspace() and the regular expression \s see it.
bool is_space(char32_t point) {
    if (point <= 0x20) return point == 0x20 || (point >= 0x09 && point <= 0x0D) || (point >= 0x1C && point <= 0x1F);
    if (point < 0x85) return false;
    if (point == 0x85 || point == 0xA0 || point == 0x1680 || point == 0x2028 || point == 0x2029) return true;
    return (point >= 0x2000 && point <= 0x200A) || point == 0x202F || point == 0x205F || point == 0x3000;
}

// The bytes at `at` that match the ASCII letter `letter` ignoring case as
// Python's IGNORECASE does: 's' also matches U+017F, 'i' U+0130 and U+0131. 0 when none do.
size_t letter_length(std::string_view text, size_t at, char letter) {
    if (at >= text.size()) return 0;
    unsigned char byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) return (byte | 0x20) == static_cast<unsigned char>(letter) ? 1 : 0;
    if (at + 1 >= text.size()) return 0;
    unsigned char next = static_cast<unsigned char>(text[at + 1]);
    if (letter == 's' && byte == 0xC5 && next == 0xBF) return 2;
    if (letter == 'i' && byte == 0xC4 && (next == 0xB0 || next == 0xB1)) return 2;
    return 0;
}

// Where `word` (lower-case ASCII) ends when it starts at `at`, ignoring case; nullopt when it does not start there.
std::optional<size_t> word_end(std::string_view text, size_t at, std::string_view word) {
    for (char letter : word) {
        size_t length = letter_length(text, at, letter);
        if (length == 0) return std::nullopt;
        at += length;
    }
    return at;
}

std::optional<size_t> script_or_style_end(std::string_view text, size_t at) {
    if (auto end = word_end(text, at, "script")) return end;
    return word_end(text, at, "style");
}

// The first `</script>` or `</style>` at or after a position, for positions
// asked in rising order: each byte is looked at a bounded number of times.
class EndTagFinder {
public:
    explicit EndTagFinder(std::string_view text) : text_(text) {}

    // [start, end) of the first end tag starting at or after `from`.
    std::optional<std::pair<size_t, size_t>> first_from(size_t from) {
        if (found_ && found_->first >= from) return found_;
        for (size_t at = std::max(from, searched_); (at = text_.find("</", at)) != std::string_view::npos; ++at) {
            auto name_end = script_or_style_end(text_, at + 2);
            if (name_end && *name_end < text_.size() && text_[*name_end] == '>') {
                found_ = std::make_pair(at, *name_end + 1);
                searched_ = at + 1;
                return found_;
            }
        }
        found_.reset();
        searched_ = text_.size();
        return std::nullopt;
    }

private:
    std::string_view text_;
    std::optional<std::pair<size_t, size_t>> found_;
    size_t searched_ = 0;
};

// Step 1. An opening without an end after it ends the step: no later opening has one either.
std::string without_scripts_and_styles(std::string_view text, Progress progress) {
    std::string out;
    out.reserve(text.size());
    EndTagFinder end_tags(text);
    size_t copied = 0;
    for (size_t at = 0; (at = text.find('<', at)) != std::string_view::npos;) {
        progress.at(at);
        auto name_end = script_or_style_end(text, at + 1);
        if (!name_end) {
            ++at;
            continue;
        }
        auto end_tag = end_tags.first_from(*name_end);
        if (!end_tag) break;
        out.append(text, copied, at - copied);
        out += ' ';
        copied = at = end_tag->second;
    }
    out.append(text, copied);
    return out;
}

// Step 2. "<>" is no tag; a `<` without a `>` after it ends the step.
std::string without_tags(std::string_view text, Progress progress) {
    std::string out;
    out.reserve(text.size());
    size_t copied = 0;
    for (size_t at = 0; (at = text.find('<', at)) != std::string_view::npos;) {
        progress.at(at);
        size_t close = text.find('>', at + 1);
        if (close == std::string_view::npos) break;
        if (close == at + 1) {
            ++at;
            continue;
        }
        out.append(text, copied, at - copied);
        out += ' ';
        copied = at = close + 1;
    }
    out.append(text, copied);
    return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The digits from `at` in `base`, read as far as they go; the value stops
// growing past Unicode, where every value reads alike. Returns (value, end).
std::pair<char32_t, size_t> number_at(std::string_view text, size_t at, int base) {
    char32_t value = 0;
    for (; at < text.size(); ++at) {
        int digit = base == 10 ? (is_digit(text[at]) ? text[at] - '0' : -1) : hex_value(text[at]);
        if (digit < 0) break;
        value = std::min<char32_t>(value * base + digit, kLastCodePoint + 1);
    }
    return {value, at};
}

void append_numeric_reference(std::string& out, char32_t point) {
    if (auto replacement = invalid_numeric_replacement(point)) {
        out += *replacement;
    } else if ((point >= 0xD800 && point <= 0xDFFF) || point > kLastCodePoint) {
        append_utf8(out, kReplacementCharacter);
    } else if (!is_dropped_code_point(point)) {
        append_utf8(out, point);
    }
}

// A reference read at a `&`: what it stands for and where it ends.
struct Reference {
    std::string text;
    size_t end;
};

size_t with_semicolon(std::string_view text, size_t end) {
    return end < text.size() && text[end] == ';' ? end + 1 : end;
}

// `&#` then decimal digits, or `&#x` then hex digits, each with an optional `;`.
std::optional<Reference> numeric_reference(std::string_view text, size_t hash) {
    size_t at = hash + 1;
    int base = 10;
    if (at < text.size() && (text[at] == 'x' || text[at] == 'X')) {
        base = 16;
        ++at;
    }
    if (at >= text.size() || (base == 10 ? !is_digit(text[at]) : hex_value(text[at]) < 0)) return std::nullopt;
    auto [point, digits_end] = number_at(text, at, base);
    Reference reference{"", with_semicolon(text, digits_end)};
    append_numeric_reference(reference.text, point);
    return reference;
}

// What html.unescape never reads as part of a name.
bool ends_name(char c) { return std::string_view("\t\n\f <&#;").find(c) != std::string_view::npos; }

// Up to 32 characters that may be in a name, with an optional `;`: the whole
// when it is a name, else its longest leading name (of at least two
// characters, without a semicolon) and the rest as it is, else all as it is.
std::optional<Reference> named_reference_at(std::string_view text, size_t start) {
    size_t end = start;
    size_t characters = 0;
    size_t ascii = 0;  // of the first characters, how many are ASCII
    while (characters < kLongestNameRead && end < text.size() && !ends_name(text[end])) {
        size_t length = character_length(text, end);
        if (length == 1 && static_cast<unsigned char>(text[end]) < 0x80 && ascii == characters) ++ascii;
        end += length;
        ++characters;
    }
    if (characters == 0) return std::nullopt;
    size_t full_end = with_semicolon(text, end);
    std::string_view name = text.substr(start, full_end - start);
    if (auto whole = named_reference(name)) return Reference{std::string(*whole), full_end};
    size_t whole_length = characters + (full_end > end ? 1 : 0);
    size_t longest = std::min({whole_length - 1, kLongestNameWithoutSemicolon, ascii});
    for (size_t length = longest; length >= 2; --length) {
        if (auto prefix = named_reference(name.substr(0, length))) {
            return Reference{std::string(*prefix).append(name.substr(length)), full_end};
        }
    }
    return Reference{"&" + std::string(name), full_end};
}

// Step 3: html.unescape.
std::string unescaped(std::string_view text, Progress progress) {
    std::string out;
    out.reserve(text.size());
    size_t copied = 0;
    for (size_t at = 0; (at = text.find('&', at)) != std::string_view::npos;) {
        progress.at(at);
        bool numeric = at + 1 < text.size() && text[at + 1] == '#';
        std::optional<Reference> reference =
            numeric ? numeric_reference(text, at + 1) : named_reference_at(text, at + 1);
        if (!reference) {
            ++at;
            continue;
        }
        out.append(text, copied, at - copied);
        out += reference->text;
        copied = at = reference->end;
    }
    out.append(text, copied);
    return out;
}

// Step 4: each run of white space one space, none at the ends.
std::string collapsed(std::string_view text, Progress progress) {
    std::string out;
    out.reserve(text.size());
    bool space_pending = false;
    for (size_t at = 0; at < text.size();) {
        progress.at(at);
        size_t length = character_length(text, at);
        if (is_space(code_point_at(text, at, length))) {
            space_pending = !out.empty();
        } else {
            if (space_pending) out += ' ';
            space_pending = false;
            out.append(text, at, length);
        }
        at += length;
    }
    return out;
}

}  // namespace

std::string html_to_text(std::string_view page, const std::function<void()>& check) {
    std::string text = without_scripts_and_styles(page, Progress(check));
    text = without_tags(text, Progress(check));
    text = unescaped(text, Progress(check));
    return collapsed(text, Progress(check));
}

}  // namespace tallwick
