// Tool calls a model made with arguments that are not a JSON object, answered by the engine itself.
#pragma once

#include <optional>

#include "tools/tool.hpp"

namespace tallwick {

// The name a model adapter gives a tool call whose arguments it could not
// read; the input then holds the call's `name`, its `arguments` text and the
// parse `error`. No tool of that name runs: the engine answers it.
inline constexpr const char* kInvalidToolCall = "tallwick_invalid_tool_call";

// The error result for such a call; nullopt for any other call.
std::optional<ToolResult> invalid_call_answer(const ToolCall& call);

}  // namespace tallwick
