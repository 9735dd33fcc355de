// A tool's answer to one tool_use block: the text and the dispatch's error flag.
#pragma once

#include <optional>
#include <string>

#include "core/json.hpp"

namespace tallwick {

struct ToolResult {
    std::string text;
    bool is_error = false;
};

// One slot per tool_use block of the current step; a subagent fills its slot later.
struct PendingResult {
    std::string tool_use_id;
    std::optional<std::string> content;
    bool is_error = false;
};

// {"type": "tool_result", "tool_use_id", "content"} plus "is_error": true when set.
Json make_tool_result_block(const std::string& tool_use_id, std::string content, bool is_error);

}  // namespace tallwick
