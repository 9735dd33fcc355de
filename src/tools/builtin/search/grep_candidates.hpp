// The files one Grep call searches, in the order their results are shown.
#pragma once

#include <string>
#include <vector>

#include "tools/builtin/io/workspace.hpp"

namespace tallwick {

// A regular file `path` is the only candidate, whatever the filter. Otherwise
// the regular files under `path` that match at least one of `filter_globs`
// (every file when there are none), sorted component by component. Walk
// errors throw std::filesystem::filesystem_error. With a workspace the walk
// stays beneath it.
std::vector<std::string> grep_candidates(const std::string& path, bool path_is_regular_file,
                                         const std::vector<std::string>& filter_globs,
                                         const Workspace* workspace = nullptr);

}  // namespace tallwick
