// Tool dispatch: lookup, running without the interpreter lock where a tool allows, failures as results.
#include "engine/dispatch.hpp"

#include "core/host.hpp"

namespace tallwick {
namespace {

// How failures of one source read to the model. A null prefix means the
// failure is the caller's, not the model's, and leaves the step.
struct FailureTexts {
    const char* prefix;          // before a native failure's text
    const char* host_prefix;     // before an interpreter exception's text
    const char* unknown_text;    // for a failure no one can describe
};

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

std::optional<ToolResult> run_tool(Tool& tool, const ToolCall& call) {
    if (tool.runs_without_interpreter()) {
        InterpreterUnlocked unlocked;
        return tool.run(call);
    }
    return tool.run(call);
}

ToolResult failure_result(ToolSource source, std::exception_ptr failure) {
    FailureTexts texts = failure_texts(source);
    FailureDescription description = describe_failure(failure);
    if (description.must_propagate || !texts.prefix) std::rethrow_exception(failure);
    if (description.unknown) return {texts.unknown_text, true};
    return {(description.raised_by_host ? texts.host_prefix : texts.prefix) + description.text, true};
}

}  // namespace

std::optional<ToolResult> dispatch_tool_call(const ToolRegistry& registry, const ToolCall& call) {
    std::optional<ToolRegistry::Found> found = registry.find(call.name);
    if (!found) return ToolResult{"Error: Unknown tool: " + call.name, true};
    try {
        return run_tool(found->tool, call);
    } catch (...) {
        return failure_result(found->source, std::current_exception());
    }
}

}  // namespace tallwick
