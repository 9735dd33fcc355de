// Web search through the Brave Search API.
#pragma once

#include <cstdint>
#include <string>

#include "tools/builtin/web/web_access.hpp"

namespace tallwick {

// Hit blocks for at most `count` hits, or an "Error (Brave): " text. The key
// never shows in the result.
std::string brave_search(const WebAccess& web, const std::string& query, int32_t count, const std::string& key);

}  // namespace tallwick
