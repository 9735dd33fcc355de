// Translates globs byte by byte and applies them to relative paths and file names.
#include "tools/builtin/search/walking/glob_pattern.hpp"

#include <cstring>

namespace tallwick {
namespace {

constexpr const char* kAnyRun = "[^/\\\\]*";  // any run of bytes other than slash and backslash
constexpr const char* kAnyOne = "[^/\\\\]";   // one byte other than slash and backslash

bool is_special_outside_braces(char c) { return c != '\0' && std::strchr(".^$|()+{}[]\\", c) != nullptr; }
bool is_special_inside_braces(char c) { return c != '\0' && std::strchr(".^$|()?*+{}[]\\", c) != nullptr; }

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Writes the group for the braces opening at `open`; returns the position after the closing brace.
size_t translate_braces(std::string_view glob, size_t open, std::string& out) {
    out += '(';
    size_t i = open + 1;
    for (; i < glob.size() && glob[i] != '}'; ++i) {
        char c = glob[i];
        if (c == ',') {
            out += '|';
        } else {
            if (is_special_inside_braces(c)) out += '\\';
            out += c;
        }
    }
    out += ')';
    return i < glob.size() ? i + 1 : i;
}

}  // namespace

std::string glob_to_regex(std::string_view glob) {
    std::string out = "^";
    size_t i = 0;
    while (i < glob.size()) {
        char c = glob[i];
        if (c == '*' && i + 1 < glob.size() && glob[i + 1] == '*') {
            out += ".*";
            i += (i + 2 < glob.size() && is_separator(glob[i + 2])) ? 3 : 2;
        } else if (c == '*') {
            out += kAnyRun;
            ++i;
        } else if (c == '?') {
            out += kAnyOne;
            ++i;
        } else if (c == '{') {
            i = translate_braces(glob, i, out);
        } else {
            if (is_special_outside_braces(c)) out += '\\';
            out += c;
            ++i;
        }
    }
    out += '$';
    return out;
}

Regex compile_glob(std::string_view glob) { return Regex(glob_to_regex(glob), RegexOptions{true, false}); }

MatchStatus path_matches_glob(std::string_view relative_path, std::string_view file_name, const Regex& compiled) {
    MatchOutcome by_path = compiled.search(relative_path);
    if (by_path.status != MatchStatus::not_found) return by_path.status;
    return compiled.search(file_name).status;
}

}  // namespace tallwick
