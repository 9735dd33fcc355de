// Context compaction: token estimate, summarisation prompt, summary extraction, replacement list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace tallwick {

// Stateless: every operation depends only on its arguments. Messages are
// {"role", "content"} objects whose content is a string or a list of blocks.
class Compact {
public:
    static constexpr int32_t kDefaultThreshold = 80000;

    // Text bytes of the messages divided by 3 (tool calls are not counted).
    static int32_t estimate_tokens(const std::vector<Json>& messages);
    // Equality counts as exceeded.
    static bool should_compact(const std::vector<Json>& messages, int32_t threshold);
    static std::string make_prompt(const std::vector<Json>& messages);
    // The trimmed text inside the first <result>...</result>, or the whole
    // response when there is none or it is blank.
    static std::string parse_response(const std::string& response_text);
    // The list that replaces the conversation: one user message holding the summary.
    static Json apply(const std::string& summary);
};

}  // namespace tallwick
