// Web search through DuckDuckGo's HTML results page.
#pragma once

#include <cstdint>
#include <string>

namespace tallwick {

// Hit blocks for at most `count` hits, or an "Error (DuckDuckGo): " text.
// Needs the interpreter lock.
std::string duckduckgo_search(const std::string& query, int32_t count);

}  // namespace tallwick
