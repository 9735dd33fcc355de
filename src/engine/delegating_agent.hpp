// An agent whose steps hand tasks to subagents and take their answers later: an engine, or a subagent with subagents.
#pragma once

#include <memory>
#include <string>

#include "core/cancellation.hpp"
#include "engine/tool_hooks.hpp"
#include "tools/builtin/builtin_options.hpp"

namespace tallwick {

class DelegatingAgent {
public:
    virtual ~DelegatingAgent() = default;

    // For a delegated run this agent's step started: its answer, arriving
    // later, fills the waiting result (reviewed by the after-hook), and the
    // results message follows once the step's results are all in.
    virtual void deliver_late_result(const std::string& tool_use_id, std::string text, bool is_error) = 0;
    // Cancelling this agent's step also cancels `child` while it is linked.
    virtual void link_cancellation(Cancellation* child) = 0;
    virtual void unlink_cancellation(Cancellation* child) = 0;
    // Throws as the agent's call guard would while a call into it runs.
    virtual void ensure_not_busy() const = 0;
    // Holds the agent's call guard for as long as the returned value lives.
    virtual std::shared_ptr<void> hold_call_guard() const = 0;
    // The hooks a subagent falls back to where it has none of its own.
    virtual ToolHooks hooks_for_subagents() const = 0;
    // What a subagent's built-in tools take where it sets nothing of its own.
    virtual const BuiltinToolOptions& options_for_subagents() const = 0;
    // How far below the engine it stands: the engine 0, a subagent one more
    // than its parent (1 while it has none).
    virtual int depth() const = 0;
    // Whether a call of a subagent below it may wait for approval: only under an
    // engine, whose run pauses for it and whose resolve answers it.
    virtual bool can_wait_for_approval() const = 0;
};

}  // namespace tallwick
