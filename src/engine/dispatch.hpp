// The one point every tool call of every engine and subagent passes through.
#pragma once

#include <optional>

#include "engine/tool_hooks.hpp"
#include "engine/tool_registry.hpp"
#include "tools/tool.hpp"

namespace tallwick {

// Finds the call's tool, asks the before-hook, runs the tool and lets the
// after-hook review its result. Whatever the tool throws becomes an error
// result here, prefixed by its source, except Ctrl-C and sys.exit() (and a
// subagent's delegation failures), which leave as they are. nullopt means the
// result arrives later (see review_late_result).
std::optional<ToolResult> dispatch_tool_call(const ToolRegistry& registry, const ToolCall& call,
                                             const ToolHooks& hooks = {});

// The after-hook's review of a result that arrived after its step (a subagent's answer).
ToolResult review_late_result(const ToolHooks& hooks, const std::string& name, const Json& input, ToolResult result);

}  // namespace tallwick
