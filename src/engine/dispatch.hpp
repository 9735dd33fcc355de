// The one point every tool call of every engine and subagent passes through.
#pragma once

#include <optional>

#include "engine/tool_registry.hpp"
#include "tools/tool.hpp"

namespace tallwick {

// Finds the call's tool and runs it. Whatever the tool throws becomes an error
// result here, prefixed by its source, except Ctrl-C and sys.exit() (and a
// subagent's delegation failures), which leave as they are. nullopt means the
// result arrives later.
std::optional<ToolResult> dispatch_tool_call(const ToolRegistry& registry, const ToolCall& call);

}  // namespace tallwick
