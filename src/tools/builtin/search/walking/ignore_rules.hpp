// The rules of one ignore file (.gitignore syntax), and which of them decides about a path.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tallwick {

enum class IgnoreDecision { undecided, ignored, kept };

class IgnoreRules {
public:
    // One rule per line: blank lines and "#" comments are skipped, unescaped
    // trailing spaces dropped, "!" keeps what earlier rules ignore, a trailing
    // "/" limits a rule to directories, and a "/" elsewhere ties it to the
    // file's own directory (otherwise it is held against the last component
    // at any depth). A line may end in CR LF.
    static IgnoreRules parse(std::string_view text);

    bool empty() const { return rules_.empty(); }
    bool has_anchored() const { return has_anchored_; }

    // `path` is relative to the directory holding the file, `name` its last
    // component. The last rule that matches decides.
    IgnoreDecision decide(std::string_view path, std::string_view name, bool is_directory) const;

private:
    // Most rules are a plain name or "*" before a plain suffix; those skip
    // the general matcher.
    enum class Shape { exact, suffix, general };

    struct Rule {
        std::string pattern;
        Shape shape = Shape::general;
        size_t literal_begin = 0;  // where the exact text, or the suffix after "*", begins
        size_t prefix_length = 0;  // bytes of an anchored pattern compared as they are
        bool negated = false;
        bool directories_only = false;
        bool anchored = false;

        std::string_view literal() const { return std::string_view(pattern).substr(literal_begin); }
        bool matches(std::string_view path, std::string_view name) const;
    };

    static bool parse_line(std::string_view line, Rule& rule);

    std::vector<Rule> rules_;
    bool has_anchored_ = false;
};

}  // namespace tallwick
