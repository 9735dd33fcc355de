// Recognises plain literals and patterns that may run over many lines at once.
#include "tools/builtin/pattern_shape.hpp"

#include <cctype>

namespace tallwick {
namespace {

bool is_metacharacter(char c) {
    switch (c) {
        case '\\': case '^': case '$': case '.': case '[': case ']': case '|':
        case '(': case ')': case '?': case '*': case '+': case '{': case '}':
        case '\n': case '\r':
            return true;
        default:
            return false;
    }
}

bool is_word_byte(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// Escapes whose meaning depends on where the subject begins or ends, or that
// move the reported start of a match.
bool is_boundary_escape(char c) { return c == 'A' || c == 'Z' || c == 'z' || c == 'G' || c == 'K'; }

// The text right after "(?": a non-capturing group, a named group, or an
// option setting that neither turns multi-line mode off nor can be undone
// later keeps the whole-buffer search exact.
bool is_harmless_group_opening(std::string_view rest) {
    if (rest.empty()) return false;
    if (rest[0] == ':' || rest[0] == '\'') return true;
    if (rest[0] == 'P' && rest.size() > 1 && rest[1] == '<') return true;
    if (rest[0] == '<') return rest.size() > 1 && is_word_byte(rest[1]);
    size_t i = 0;
    while (i < rest.size() && (rest[i] == 'i' || rest[i] == 's' || rest[i] == 'x' || rest[i] == 'n')) ++i;
    return i > 0 && i < rest.size() && (rest[i] == ')' || rest[i] == ':');
}

bool is_possessive_after(std::string_view pattern, size_t plus_at) {
    if (plus_at == 0) return false;
    char before = pattern[plus_at - 1];
    return before == '*' || before == '+' || before == '?' || before == '}';
}

}  // namespace

bool is_plain_literal(std::string_view pattern) {
    for (char c : pattern) {
        if (is_metacharacter(c)) return false;
    }
    return true;
}

bool allows_whole_buffer_search(std::string_view pattern) {
    for (size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        if (c == '\\') {
            if (i + 1 < pattern.size() && is_boundary_escape(pattern[i + 1])) return false;
            ++i;  // the escaped byte never opens a group or quantifies
        } else if (c == '(' && i + 1 < pattern.size() && pattern[i + 1] == '*') {
            return false;
        } else if (c == '(' && i + 1 < pattern.size() && pattern[i + 1] == '?') {
            if (!is_harmless_group_opening(pattern.substr(i + 2))) return false;
        } else if (c == '+' && is_possessive_after(pattern, i)) {
            return false;  // an escaped "\+" before it makes this overcautious, never wrong
        }
    }
    return true;
}

}  // namespace tallwick
