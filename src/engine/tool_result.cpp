// The tool_result content block.
#include "engine/tool_result.hpp"

namespace tallwick {

// Builds the block answering one tool call; a success carries no is_error key at all, rather than
// false.
Json make_tool_result_block(const std::string& tool_use_id, std::string content, bool is_error) {
    Json block{{"type", "tool_result"}, {"tool_use_id", tool_use_id}, {"content", std::move(content)}};
    if (is_error) block["is_error"] = true;
    return block;
}

}  // namespace tallwick
