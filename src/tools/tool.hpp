// The one interface every tool source implements, and what one call of a tool yields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/cancellation.hpp"
#include "core/json.hpp"

namespace tallwick {

// A tool's answer to one tool_use block: the text and its error flag.
struct ToolResult {
    std::string text;
    bool is_error = false;
};

// One tool_use block as the dispatch hands it to a tool.
struct ToolCall {
    const std::string& id;
    const std::string& name;
    const Json& input;
    // Identifies the step this call belongs to, unique across conversations.
    uint64_t step;
    // The step's cancellation, when it can be cancelled.
    const Cancellation* cancellation = nullptr;
};

class Tool {
public:
    virtual ~Tool() = default;

    virtual std::string name() const = 0;
    // {"name", "description", "input_schema"} as the model is shown it.
    virtual Json schema() const = 0;
    // The result, or nullopt when it arrives later (a subagent answers in its
    // own time). Anything thrown becomes an error result at the dispatch.
    virtual std::optional<ToolResult> run(const ToolCall& call) = 0;

    // Native tools that never touch the interpreter answer true, so the
    // dispatch lets other interpreter threads run while they work.
    virtual bool runs_without_interpreter() const { return false; }
    // Tools that only look (read files, search, fetch) answer true, so calls of
    // them that follow each other in one step may run at the same time.
    virtual bool read_only() const { return false; }

    // Tools that keep per-conversation state (a subagent's delegated run) drop
    // it when their engine resets; ensure_resettable throws when they cannot now.
    virtual void ensure_resettable() const {}
    virtual void reset_conversation() {}

    // Work a tool started that outlives its call (a delegated subagent run):
    // cancel asks it to stop from any thread; abandon_step drops what was
    // started in a step that was cancelled, on the stepping thread.
    virtual void cancel() {}
    virtual void abandon_step(uint64_t /*step*/) {}
    // Tools that hold tool sets of their own (a subagent's MCP servers) close
    // them when their engine closes.
    virtual void close() {}
};

}  // namespace tallwick
