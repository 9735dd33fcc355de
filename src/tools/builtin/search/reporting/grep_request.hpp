// The fields of one Grep call, read in their fixed order, and the context settings they imply.
#pragma once

#include <cstdint>
#include <string>

#include "core/json.hpp"

namespace tallwick {

enum class GrepMode { files_with_matches, content, count };

struct GrepRequest {
    std::string pattern;
    std::string path;
    std::string glob;
    std::string type;
    GrepMode mode = GrepMode::files_with_matches;
    bool caseless = false;
    int32_t head_limit = 250;
    int32_t offset = 0;
    // Context lines around matches, only in content mode; never negative.
    bool with_context = false;
    int32_t lines_before = 0;
    int32_t lines_after = 0;
};

// Throws the JSON library's type errors, or an error naming a missing `pattern`.
GrepRequest read_grep_request(const Json& input);

}  // namespace tallwick
