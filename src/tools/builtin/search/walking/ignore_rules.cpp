// Parsing ignore-file lines into rules, and matching them from the last one back.
#include "tools/builtin/search/walking/ignore_rules.hpp"

#include <algorithm>

#include "tools/builtin/search/walking/wildcard_match.hpp"

namespace tallwick {
namespace {

// Trailing spaces end a line unless a backslash escapes them; an escaped
// character (a backslash included) always stays.
std::string_view without_trailing_spaces(std::string_view line) {
    size_t end = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\\') {
            ++i;
            end = std::min(i + 1, line.size());
        } else if (line[i] != ' ') {
            end = i + 1;
        }
    }
    return line.substr(0, end);
}

bool has_wildcard(std::string_view text) { return text.find_first_of("*?[\\") != std::string_view::npos; }

}  // namespace

bool IgnoreRules::parse_line(std::string_view line, Rule& rule) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') return false;
    line = without_trailing_spaces(line);
    if (!line.empty() && line.front() == '!') {
        rule.negated = true;
        line.remove_prefix(1);
    }
    if (!line.empty() && line.back() == '/') {
        rule.directories_only = true;
        line.remove_suffix(1);
    }
    rule.anchored = line.find('/') != std::string_view::npos;
    if (!line.empty() && line.front() == '/') line.remove_prefix(1);
    if (line.empty()) return false;
    rule.pattern.assign(line);
    return true;
}

IgnoreRules IgnoreRules::parse(std::string_view text) {
    IgnoreRules parsed;
    while (!text.empty()) {
        size_t line_end = text.find('\n');
        std::string_view line = text.substr(0, line_end);
        text.remove_prefix(line_end == std::string_view::npos ? text.size() : line_end + 1);
        Rule rule;
        if (parse_line(line, rule)) parsed.rules_.push_back(std::move(rule));
    }
    for (Rule& rule : parsed.rules_) {
        std::string_view pattern = rule.pattern;
        if (rule.anchored) {
            parsed.has_anchored_ = true;
            rule.prefix_length = literal_prefix_length(pattern);
            if (rule.prefix_length == pattern.size()) rule.shape = Shape::exact;
        } else if (!has_wildcard(pattern)) {
            rule.shape = Shape::exact;
        } else if (pattern.front() == '*' && !has_wildcard(pattern.substr(1))) {
            rule.shape = Shape::suffix;
            rule.literal_begin = 1;
        }
    }
    return parsed;
}

// An anchored pattern is held against the whole path: its plain leading part
// byte for byte, then the rest as a wildcard whose start counts as the start
// of a component. A pattern without a "/" is held against the name alone.
bool IgnoreRules::Rule::matches(std::string_view path, std::string_view name) const {
    if (anchored) {
        if (shape == Shape::exact) return path == pattern;
        std::string_view whole = pattern;
        if (path.size() < prefix_length || path.compare(0, prefix_length, whole.substr(0, prefix_length)) != 0) {
            return false;
        }
        return wildcard_matches(whole.substr(prefix_length), path.substr(prefix_length));
    }
    switch (shape) {
        case Shape::exact: return name == pattern;
        case Shape::suffix: return name.ends_with(literal());
        case Shape::general: return wildcard_matches(pattern, name);
    }
    return false;
}

IgnoreDecision IgnoreRules::decide(std::string_view path, std::string_view name, bool is_directory) const {
    for (auto rule = rules_.rbegin(); rule != rules_.rend(); ++rule) {
        if (rule->directories_only && !is_directory) continue;
        if (rule->matches(path, name)) return rule->negated ? IgnoreDecision::kept : IgnoreDecision::ignored;
    }
    return IgnoreDecision::undecided;
}

}  // namespace tallwick
