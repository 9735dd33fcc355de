// The one point every tool call of every engine and subagent passes through.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <variant>

#include "engine/tool_call_trace.hpp"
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

// Why a before-hook deferred a call, when it said.
struct Deferral {
    std::optional<std::string> reason;
};

// The same in three phases, so that several calls can run at once: prepare
// and finish run on the calling thread in block order (they call the hooks),
// run_prepared may run on any thread.
class PreparedCall {
public:
    PreparedCall(const ToolRegistry& registry, const ToolCall& call, const ToolHooks& hooks);

    // Whether the call still has to run (it may have been answered or deferred already).
    bool needs_run() const { return !answer_ && !deferral_; }
    // Set when the before-hook deferred the call: it neither ran nor has a result.
    const std::optional<Deferral>& deferral() const { return deferral_; }
    // Whether running it may overlap with other read-only calls.
    bool read_only() const { return found_ && found_->tool.read_only(); }
    bool native() const { return found_ && found_->tool.runs_without_interpreter(); }
    // Runs the tool; keeps what it answered or threw. Holds the interpreter
    // lock only where the tool needs it, taking it when `on_worker_thread`.
    void run_prepared(bool on_worker_thread);
    // The after-hook's review and the final answer; rethrows what must leave the step.
    std::optional<ToolResult> finish(const ToolHooks& hooks);

private:
    void admit(BeforeToolHook& hook);
    std::optional<ToolResult> finished(const ToolHooks& hooks);
    const Json& input() const { return replaced_input_ ? *replaced_input_ : call_.input; }

    const ToolCall& call_;
    std::optional<ToolRegistry::Found> found_;
    std::optional<Json> replaced_input_;
    // Set once answered: before running (refused, unknown, cancelled), or by the tool.
    std::optional<std::optional<ToolResult>> answer_;
    std::exception_ptr failure_;
    bool ran_ = false;
    std::optional<Deferral> deferral_;
    ToolCallTrace trace_;
};

// The after-hook's review of a result that arrived after its step (a subagent's answer).
ToolResult review_late_result(const ToolHooks& hooks, const std::string& name, const Json& input, ToolResult result);

}  // namespace tallwick
