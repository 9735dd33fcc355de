// The files one Grep call searches, in the order their results are shown.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/builtin/io/workspace.hpp"

namespace tallwick {

struct GrepCandidate {
    std::string_view path;  // as shown in results
    int directory_fd;       // with `name`, for opening the file without resolving the whole path again
    const char* name;
};

// A regular file `path` is the only candidate, whatever the filter. Otherwise
// the regular files under `path` that match at least one of `filter_globs`
// (every file when there are none), in the order of their paths compared
// component by component, leaving out what the ignore files exclude when
// `respect_ignore_files`. `search` sees them one by one until it returns
// false. Walk errors throw std::filesystem::filesystem_error. With a
// workspace the walk stays beneath it; the single file `path` comes with
// AT_FDCWD and is for the searcher to open beneath it.
void for_each_grep_candidate(const std::string& path, bool path_is_regular_file,
                             const std::vector<std::string>& filter_globs, bool respect_ignore_files,
                             const std::function<bool(const GrepCandidate&)>& search,
                             const Workspace* workspace = nullptr);

}  // namespace tallwick
