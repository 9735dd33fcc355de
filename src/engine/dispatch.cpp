// Tool dispatch: lookup, the hooks, running without the interpreter lock where a tool allows, failures as results.
#include "engine/dispatch.hpp"

#include "core/host.hpp"
#include "engine/invalid_tool_call.hpp"

namespace tallwick {
namespace {

// How failures of one source read to the model. A null prefix means the
// failure is the caller's, not the model's, and leaves the step.
struct FailureTexts {
    const char* prefix;        // before a native failure's text
    const char* host_prefix;   // before an interpreter exception's text
    const char* unknown_text;  // for a failure no one can describe
    bool brief = false;        // one line, without a traceback
};

constexpr FailureTexts kHookFailure{"Error: ", "Error: ", "Error: unknown exception in a tool hook", true};

FailureTexts failure_texts(ToolSource source) {
    switch (source) {
        case ToolSource::Builtin:
            return {"Error: ", "Error: ", "Error: unknown exception in builtin tool"};
        case ToolSource::Contrib:
            return {"Error (contrib): ", "Error (contrib): ", "Error (contrib): unknown exception"};
        case ToolSource::Mcp:
            return {"Error (MCP): ", "Error (MCP): ", "Error (MCP): unknown exception"};
        case ToolSource::Function:
            return {"Error: ", "Error (Python): ", "Error (Python): unknown exception"};
        case ToolSource::SubAgent:
            break;
    }
    return {nullptr, nullptr, nullptr};
}

// Needs the interpreter lock.
ToolResult failure_result(const FailureTexts& texts, std::exception_ptr failure) {
    FailureDescription description = describe_failure(failure);
    if (description.must_propagate || !texts.prefix) std::rethrow_exception(failure);
    if (description.unknown) return {texts.unknown_text, true};
    const std::string& text = texts.brief ? description.brief : description.text;
    return {(description.raised_by_host ? texts.host_prefix : texts.prefix) + text, true};
}

ToolResult cancelled_result() { return {"Error: Cancelled", true}; }

bool is_cancelled(const ToolCall& call) { return call.cancellation && call.cancellation->requested(); }

// The built-in tools report a failure they foresaw in the text alone, always
// beginning it with "Error: " or "Error (<source>): " ("Error (Brave): ").
// Only those forms count, so a listing that begins with a file named
// "Errors.md" or "Error (copy).txt" is no failure.
bool reads_as_failure(const std::string& text) {
    if (text.starts_with("Error: ")) return true;
    if (!text.starts_with("Error (")) return false;
    size_t close = text.find(')');
    return close != std::string::npos && close < 40 && text.compare(close, 3, "): ") == 0 &&
           text.find_first_of("/\n", 0) > close;
}

// Monitoring hears of a built-in tool's failure that the model reads in the text alone.
void note_builtin_failure(ToolSource source, ToolResult& result) {
    if (source == ToolSource::Builtin && reads_as_failure(result.text)) result.failed = true;
}

// `trace` is null for a result that arrived later: its call was reported when it was delegated.
ToolResult reviewed(AfterToolHook* hook, const std::string& name, const Json& input, ToolResult result,
                    ToolCallTrace* trace) {
    if (!hook) return result;
    try {
        std::optional<std::string> replacement = hook->review(name, input, result.text, result.is_error);
        if (trace) trace->hook("after_tool", replacement ? "replaced" : "kept");
        if (replacement) result.text = std::move(*replacement);
        return result;
    } catch (...) {
        if (trace) trace->hook("after_tool", "failed");
        return failure_result(kHookFailure, std::current_exception());
    }
}

}  // namespace

PreparedCall::PreparedCall(const ToolRegistry& registry, const ToolCall& call, const ToolHooks& hooks)
    : call_(call), found_(registry.find(call.name)) {
    if (!found_) {
        std::optional<ToolResult> invalid = invalid_call_answer(call);
        answer_ = invalid ? std::move(*invalid) : ToolResult{"Error: Unknown tool: " + call.name, true};
        trace_.answered(ToolCallOutcome::Error, invalid ? "invalid_tool_call" : "unknown_tool");
    } else if (is_cancelled(call)) {
        answer_ = cancelled_result();
        trace_.answered(ToolCallOutcome::Cancelled, "cancelled");
    } else if (hooks.before) {
        admit(*hooks.before);
    }
}

void PreparedCall::admit(BeforeToolHook& hook) {
    try {
        BeforeToolDecision decision = hook.decide(call_.name, call_.input);
        switch (decision.action) {
            case BeforeToolDecision::Action::Run:
                trace_.hook("before_tool", "run");
                return;
            case BeforeToolDecision::Action::RunWithInput:
                replaced_input_ = std::move(decision.input);
                trace_.hook("before_tool", "run_with_input");
                return;
            case BeforeToolDecision::Action::Refuse:
                answer_ = ToolResult{std::move(decision.refusal), true};
                trace_.hook("before_tool", "refuse");
                trace_.answered(ToolCallOutcome::Refused, "refused");
                return;
            case BeforeToolDecision::Action::Defer:
                deferral_ = Deferral{std::move(decision.reason)};
                return;
        }
    } catch (...) {
        answer_ = failure_result(kHookFailure, std::current_exception());
        trace_.hook("before_tool", "failed");
        trace_.answered(ToolCallOutcome::Refused, "hook_error");
    }
}

void PreparedCall::run_prepared(bool on_worker_thread) {
    ToolCall call{call_.id, call_.name, input(), call_.step, call_.cancellation, call_.output};
    Tool& tool = found_->tool;
    ran_ = true;
    try {
        CancellationScope scope(call.cancellation);
        if (tool.runs_without_interpreter()) {
            InterpreterUnlocked unlocked;
            answer_ = tool.run(call);
        } else if (on_worker_thread) {
            InterpreterLocked locked;
            answer_ = tool.run(call);
        } else {
            answer_ = tool.run(call);
        }
    } catch (...) {
        failure_ = std::current_exception();
    }
    trace_.run_ended();
}

// The answer, told to the tool call observer when one observes. A deferred
// call has none yet: it is told when it is resolved and runs.
std::optional<ToolResult> PreparedCall::finish(const ToolHooks& hooks) {
    if (deferral_) return std::nullopt;
    std::optional<ToolResult> result = finished(hooks);
    if (trace_.observed()) {
        trace_.report(call_.id, call_.name, found_ ? &found_->tool : nullptr,
                      found_ ? found_->source : ToolSource::Function, input(), result ? &*result : nullptr,
                      ran_ && is_cancelled(call_));
    }
    return result;
}

// A tool that stopped for a cancel, or finished while one arrived, answers
// "Error: Cancelled" whatever it would have said.
std::optional<ToolResult> PreparedCall::finished(const ToolHooks& hooks) {
    if (!ran_) return *answer_;
    std::optional<ToolResult> result;
    if (failure_) {
        if (is_cancelled(call_)) {
            if (describe_failure(failure_).must_propagate) std::rethrow_exception(failure_);
            return cancelled_result();
        }
        result = failure_result(failure_texts(found_->source), failure_);
        trace_.failed(failure_);
    } else {
        result = std::move(*answer_);
        if (result && is_cancelled(call_)) return cancelled_result();
        if (result) note_builtin_failure(found_->source, *result);
    }
    if (!result) return std::nullopt;
    return reviewed(hooks.after.get(), call_.name, input(), std::move(*result), &trace_);
}

std::optional<ToolResult> dispatch_tool_call(const ToolRegistry& registry, const ToolCall& call,
                                             const ToolHooks& hooks) {
    PreparedCall prepared(registry, call, hooks);
    if (prepared.needs_run()) prepared.run_prepared(false);
    return prepared.finish(hooks);
}

ToolResult review_late_result(const ToolHooks& hooks, const std::string& name, const Json& input, ToolResult result) {
    return reviewed(hooks.after.get(), name, input, std::move(result), nullptr);
}

}  // namespace tallwick
