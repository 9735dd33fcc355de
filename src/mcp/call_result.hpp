// What a tools/call answer means to the model: its text and whether it reports a failure.
#pragma once

#include "core/json.hpp"
#include "tools/tool.hpp"

namespace tallwick {

// The text items of the answer's result joined; without any, its
// structuredContent as JSON, or else the whole result as JSON; flagged as an error when the server sets isError. An error
// answer throws.
ToolResult tool_result_of_answer(const Json& answer);

}  // namespace tallwick
