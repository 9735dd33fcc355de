// Web search through DuckDuckGo's HTML results page.
#pragma once

#include <cstdint>
#include <string>

#include "tools/builtin/web/web_access.hpp"

namespace tallwick {

// Hit blocks for at most `count` hits, or an "Error (DuckDuckGo): " text.
std::string duckduckgo_search(const WebAccess& web, const std::string& query, int32_t count);

}  // namespace tallwick
