// The ignore rules in force at each point of a walk: one frame per directory that brings rules of its own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tools/builtin/search/walking/ignore_rules.hpp"

namespace tallwick {

// Which of the names that matter here a directory's listing holds.
struct IgnoreFilesPresent {
    bool gitignore = false;  // ".gitignore"
    bool ignore = false;     // ".ignore"
    bool git = false;        // ".git": the directory is a repository's top
};

// A path is decided by the first of these that has a matching rule:
//   1. ".ignore" files, the deepest directory first;
//   2. ".gitignore" files, the deepest first, up to the top of the
//      innermost repository holding the path;
//   3. that repository's info/exclude.
// Within one file the last matching rule decides. A directory that is
// ignored is never entered, so nothing below it can be kept again. Outside
// any repository the ".gitignore" files of the walked tree still count.
class IgnoreStack {
public:
    // Starts with the rules of the directories above `root` up to the top of
    // the repository holding it; none when it is in no repository.
    explicit IgnoreStack(const std::string& root);

    // The walk entered a directory (the root first) at `depth`; the paths of
    // its entries, relative to the root, begin at `offset`.
    void enter(int directory_fd, int depth, size_t offset, IgnoreFilesPresent present);
    // The walk left the directory it entered at `depth`.
    void leave(int depth);

    // `relative_path` is relative to the root; `name` is its last component.
    bool ignores(std::string_view relative_path, std::string_view name, bool is_directory);

private:
    struct Frame {
        int depth = 0;
        // For directories above the root: the root's path below them, with a
        // trailing "/"; paths at and below the root need nothing in front.
        std::string prefix;
        size_t offset = 0;
        IgnoreRules ignore_rules;
        IgnoreRules gitignore_rules;
        bool repository_top = false;
        IgnoreRules excludes;

        bool needs_path() const {
            return ignore_rules.has_anchored() || gitignore_rules.has_anchored() || excludes.has_anchored();
        }
    };

    void push_frame(int directory_fd, Frame frame, IgnoreFilesPresent present);
    void add_ancestors(const std::string& root);
    std::string_view path_in(const Frame& frame, std::string_view relative_path);
    IgnoreDecision decide(const Frame& frame, const IgnoreRules& rules, std::string_view relative_path,
                          std::string_view name, bool is_directory);

    std::vector<Frame> frames_;
    std::string scratch_;
};

}  // namespace tallwick
