// The process's one tool call observer, and the clock its records are stamped with.
#include "engine/tool_call_observer.hpp"

#include <atomic>
#include <chrono>

namespace tallwick {
namespace {

std::atomic<ToolCallObserver*> installed_observer{nullptr};

}  // namespace

int64_t wall_clock_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

ToolCallObserver* tool_call_observer() { return installed_observer.load(std::memory_order_acquire); }

void observe_tool_calls(ToolCallObserver* observer) { installed_observer.store(observer, std::memory_order_release); }

ToolCallOutcome late_outcome(const ToolResult& result) {
    if (!result.is_error) return ToolCallOutcome::Ok;
    return result.text == "Error: Cancelled" ? ToolCallOutcome::Cancelled : ToolCallOutcome::Error;
}

}  // namespace tallwick
