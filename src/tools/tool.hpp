// The one interface every tool source implements, and what one call of a tool yields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancellation.hpp"
#include "core/json.hpp"

namespace tallwick {

// A tool's answer to one tool_use block: the text and its error flag.
struct ToolResult {
    std::string text;
    bool is_error = false;
    // The tool failed though `is_error` stays unset: the built-in tools say so in
    // the text alone ("Error: ...", a non-zero exit). Only monitoring hears it;
    // the model reads the text as it always did.
    bool failed = false;
};

// Where a tool reports what it prints while it runs (a command's output as it
// comes), for the application to show before the result. Called from whatever
// thread runs the tool, without the interpreter lock; must not block for long.
class ToolOutputSink {
public:
    virtual ~ToolOutputSink() = default;
    virtual void output(const std::string& tool_use_id, std::string_view text) = 0;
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
    // Hears the tool's output while it runs, when someone listens.
    ToolOutputSink* output = nullptr;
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
