// The files one Grep call searches, in the order their results are shown.
#pragma once

#include <string>
#include <vector>

namespace tallwick {

// A regular file `path` is the only candidate, whatever the filter. Otherwise
// the regular files under `path` that match at least one of `filter_globs`
// (every file when there are none), sorted component by component, leaving
// out what the ignore files exclude when `respect_ignore_files`. Walk errors
// throw std::filesystem::filesystem_error.
std::vector<std::string> grep_candidates(const std::string& path, bool path_is_regular_file,
                                         const std::vector<std::string>& filter_globs, bool respect_ignore_files);

}  // namespace tallwick
