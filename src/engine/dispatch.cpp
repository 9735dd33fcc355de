// Tool dispatch: lookup, the hooks, running without the interpreter lock where a tool allows, failures as results.
#include "engine/dispatch.hpp"

#include "core/host.hpp"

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

// Must be called from inside a catch block's reach of `failure`.
ToolResult failure_result(const FailureTexts& texts, std::exception_ptr failure) {
    FailureDescription description = describe_failure(failure);
    if (description.must_propagate || !texts.prefix) std::rethrow_exception(failure);
    if (description.unknown) return {texts.unknown_text, true};
    const std::string& text = texts.brief ? description.brief : description.text;
    return {(description.raised_by_host ? texts.host_prefix : texts.prefix) + text, true};
}

ToolResult cancelled_result() { return {"Error: Cancelled", true}; }

bool is_cancelled(const ToolCall& call) { return call.cancellation && call.cancellation->requested(); }

std::optional<ToolResult> run_tool(Tool& tool, const ToolCall& call) {
    CancellationScope scope(call.cancellation);
    if (tool.runs_without_interpreter()) {
        InterpreterUnlocked unlocked;
        return tool.run(call);
    }
    return tool.run(call);
}

// A tool that stopped for a cancel, or finished while one arrived, answers
// "Error: Cancelled" whatever it would have said.
std::optional<ToolResult> run_guarded(const ToolRegistry::Found& found, const ToolCall& call) {
    std::optional<ToolResult> result;
    try {
        result = run_tool(found.tool, call);
    } catch (...) {
        if (!is_cancelled(call)) return failure_result(failure_texts(found.source), std::current_exception());
        if (describe_failure(std::current_exception()).must_propagate) throw;
        return cancelled_result();
    }
    if (result && is_cancelled(call)) return cancelled_result();
    return result;
}

// The before-hook's answer: the input to run with, or the refusal's result.
struct Admission {
    std::optional<Json> replaced_input;
    std::optional<ToolResult> refusal;
};

Admission admit(BeforeToolHook& hook, const ToolCall& call) {
    try {
        BeforeToolDecision decision = hook.decide(call.name, call.input);
        switch (decision.action) {
            case BeforeToolDecision::Action::Run:
                return {};
            case BeforeToolDecision::Action::RunWithInput:
                return {std::move(decision.input), std::nullopt};
            case BeforeToolDecision::Action::Refuse:
                return {std::nullopt, ToolResult{std::move(decision.refusal), true}};
        }
        return {};
    } catch (...) {
        return {std::nullopt, failure_result(kHookFailure, std::current_exception())};
    }
}

ToolResult reviewed(AfterToolHook* hook, const std::string& name, const Json& input, ToolResult result) {
    if (!hook) return result;
    try {
        if (std::optional<std::string> replacement = hook->review(name, input, result.text, result.is_error)) {
            result.text = std::move(*replacement);
        }
        return result;
    } catch (...) {
        return failure_result(kHookFailure, std::current_exception());
    }
}

}  // namespace

std::optional<ToolResult> dispatch_tool_call(const ToolRegistry& registry, const ToolCall& call,
                                             const ToolHooks& hooks) {
    std::optional<ToolRegistry::Found> found = registry.find(call.name);
    if (!found) return ToolResult{"Error: Unknown tool: " + call.name, true};
    if (is_cancelled(call)) return cancelled_result();
    if (hooks.empty()) return run_guarded(*found, call);

    Admission admission = hooks.before ? admit(*hooks.before, call) : Admission{};
    if (admission.refusal) return admission.refusal;
    const Json& input = admission.replaced_input ? *admission.replaced_input : call.input;
    std::optional<ToolResult> result =
        run_guarded(*found, ToolCall{call.id, call.name, input, call.step, call.cancellation});
    if (!result || is_cancelled(call)) return result;
    return reviewed(hooks.after.get(), call.name, input, std::move(*result));
}

ToolResult review_late_result(const ToolHooks& hooks, const std::string& name, const Json& input, ToolResult result) {
    return reviewed(hooks.after.get(), name, input, std::move(result));
}

}  // namespace tallwick
