// Walks, filters and sorts Grep's candidate files; each filter glob is compiled once per call.
#include "tools/builtin/search/grep_candidates.hpp"

#include <algorithm>

#include "tools/builtin/search/file_walk.hpp"
#include "tools/builtin/search/glob_pattern.hpp"
#include "tools/builtin/search/path_order.hpp"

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

std::vector<std::string> grep_candidates(const std::string& path, bool path_is_regular_file,
                                         const std::vector<std::string>& filter_globs, const Workspace* workspace) {
    if (path_is_regular_file) return {path};
    FileFilter filter(filter_globs);
    std::vector<std::string> candidates;
    walk_regular_files(
        path,
        [&](const WalkedFile& file) {
            if (filter.admits(file)) candidates.emplace_back(file.path);
        },
        workspace);
    std::sort(candidates.begin(), candidates.end(),
              [](const std::string& a, const std::string& b) { return path_order_less(a, b); });
    return candidates;
}

}  // namespace tallwick
