// The outcome and error type of a traced tool call, and its report to the observer.
#include "engine/tool_call_trace.hpp"

#include "core/host.hpp"

namespace tallwick {

// Keeps only the error type; report() decides the outcome. A host error described as "ValueError:
// bad" gives "ValueError", while text without a colon, or starting with one, gives "tool_error".
void ToolCallTrace::failed(std::exception_ptr failure) {
    if (!observer_) return;
    FailureDescription description = describe_failure(failure);
    size_t colon = description.brief.find(':');
    bool named = description.raised_by_host && colon != std::string::npos && colon > 0;
    error_type_ = named ? description.brief.substr(0, colon) : "tool_error";
}

void ToolCallTrace::report(const std::string& id, const std::string& name, const Tool* tool, ToolSource source,
                           const Json& input, const ToolResult* result, bool cancelled) {
    if (!observer_) return;
    ToolCallOutcome outcome = ToolCallOutcome::Ok;
    // An outcome already set wins over everything, then a cancel, then a missing result, and only
    // then is the result itself looked at.
    if (outcome_) {
        outcome = *outcome_;
    } else if (cancelled) {
        outcome = ToolCallOutcome::Cancelled;
        error_type_ = "cancelled";
    } else if (!result) {
        outcome = ToolCallOutcome::Delegated;
    } else if (result->is_error || result->failed) {
        outcome = ToolCallOutcome::Error;
        if (error_type_.empty()) error_type_ = "tool_error";
    }
    // A type stored by failed() is dropped if the call still ended Ok.
    if (outcome == ToolCallOutcome::Ok) error_type_.clear();
    // Zero means no end time was stamped, so the report's own time stands in.
    if (ended_ns_ == 0) ended_ns_ = wall_clock_ns();
    observer_->tool_call_ended(
        ToolCallRecord{id, name, tool, source, input, result, outcome, error_type_, started_ns_, ended_ns_, events_});
}

}  // namespace tallwick
