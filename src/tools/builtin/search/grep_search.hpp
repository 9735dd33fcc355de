// Searches Grep's candidate files in order and feeds what they hold into the report.
#pragma once

#include <string>
#include <vector>

#include "tools/builtin/io/workspace.hpp"
#include "tools/builtin/search/grep_report.hpp"
#include "tools/builtin/search/grep_request.hpp"
#include "tools/builtin/search/line_search.hpp"

namespace tallwick {

// Files that cannot be opened, and files with a zero byte in their first 512
// bytes, are skipped. The search ends early once the report is full. With a
// workspace each file is opened beneath it, so a path that has come to lead
// outside since the walk is skipped too.
void search_files(const std::vector<std::string>& candidates, const LineMatcher& matcher, const GrepRequest& request,
                  GrepReport& report, const Workspace* workspace = nullptr);

}  // namespace tallwick
