// Walks and filters Grep's candidate files in result order; each filter glob is compiled once per call.
#include "tools/builtin/search/reporting/grep_candidates.hpp"

#include <fcntl.h>

#include "tools/builtin/search/walking/file_walk.hpp"
#include "tools/builtin/search/walking/glob_pattern.hpp"

namespace tallwick {
namespace {

// A glob that does not compile, or whose match hits a limit, lets every file
// through: a filter problem must not hide files from the search.
class FileFilter {
public:
    explicit FileFilter(const std::vector<std::string>& globs) {
        for (const std::string& glob : globs) {
            try {
                compiled_.emplace_back(compile_glob(glob));
            } catch (const RegexError&) {
                admits_everything_ = true;
            }
        }
        if (globs.empty()) admits_everything_ = true;
    }

    bool admits(const WalkedFile& file) const {
        if (admits_everything_) return true;
        for (const Regex& glob : compiled_) {
            if (path_matches_glob(file.relative_path, file.name, glob) != MatchStatus::not_found) return true;
        }
        return false;
    }

private:
    std::vector<Regex> compiled_;
    bool admits_everything_ = false;
};

}  // namespace

void for_each_grep_candidate(const std::string& path, bool path_is_regular_file,
                             const std::vector<std::string>& filter_globs, bool respect_ignore_files,
                             const std::function<bool(const GrepCandidate&)>& search,
                             const Workspace* workspace) {
    if (path_is_regular_file) {
        search(GrepCandidate{path, AT_FDCWD, path.c_str()});
        return;
    }
    FileFilter filter(filter_globs);
    auto visit = [&](const WalkedFile& file) {
        if (!filter.admits(file)) return true;
        return search(GrepCandidate{file.path, file.directory_fd, file.name.data()});
    };
    // Name order within each directory is the order of the results, so no
    // list of every candidate has to be gathered and sorted first.
    walk_regular_files(path, visit,
                       WalkOptions{.respect_ignore_files = respect_ignore_files,
                                   .in_name_order = true,
                                   .workspace = workspace});
}

}  // namespace tallwick
