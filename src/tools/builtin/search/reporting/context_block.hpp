// One file's matching lines with the lines around them, grouped for Grep's content mode.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "tools/builtin/search/reporting/grep_report.hpp"

namespace tallwick {

// Each match widens to a range of `before` lines above and `after` below;
// ranges that overlap or touch merge into one group, and groups are set
// apart by "--". `matching_numbers` are ascending 1-based line numbers.
void add_context_block(GrepReport& report, std::string_view path, std::string_view text,
                       const std::vector<uint64_t>& matching_numbers, int32_t before, int32_t after);

}  // namespace tallwick
