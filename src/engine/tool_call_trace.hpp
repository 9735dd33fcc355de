// What one prepared tool call notes for the tool call observer while it goes, when one observes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/tool_call_observer.hpp"

namespace tallwick {

// Every member does nothing when no observer was installed as the call was
// prepared: the cost then is the one pointer load of the constructor.
class ToolCallTrace {
public:
    ToolCallTrace() : observer_(tool_call_observer()) {
        if (observer_) started_ns_ = wall_clock_ns();
    }

    bool observed() const { return observer_ != nullptr; }
    void hook(const char* hook, const char* decision) {
        if (observer_) events_.push_back({hook, decision, wall_clock_ns()});
    }
    // Answered without running: why (the outcome and its error type).
    void answered(ToolCallOutcome outcome, const char* error_type) {
        if (!observer_) return;
        outcome_ = outcome;
        error_type_ = error_type;
        ended_ns_ = wall_clock_ns();
    }
    void run_ended() {
        if (observer_) ended_ns_ = wall_clock_ns();
    }
    // The error type of a failure the tool threw (its exception's class when the host raised it).
    void failed(std::exception_ptr failure);

    // Tells the observer how the call ended; `result` is null when it was delegated.
    void report(const std::string& id, const std::string& name, const Tool* tool, ToolSource source, const Json& input,
                const ToolResult* result, bool cancelled);

private:
    ToolCallObserver* observer_;
    int64_t started_ns_ = 0;
    int64_t ended_ns_ = 0;
    std::vector<ToolHookEvent> events_;
    std::optional<ToolCallOutcome> outcome_;
    std::string error_type_;
};

}  // namespace tallwick
