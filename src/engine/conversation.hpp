// The conversation core shared by Engine and SubAgent: messages, result slots, last answer, call guard.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/cancellation.hpp"
#include "core/json.hpp"
#include "engine/tool_hooks.hpp"
#include "engine/tool_registry.hpp"

namespace tallwick {

// A call the before-hook deferred: what it would run with, until it is resolved.
struct DeferredCall {
    std::string name;
    Json input;
    std::optional<std::string> reason;
};

// One slot per tool_use block of the current step; a subagent, or the answer
// to a deferred call, fills its slot later.
struct PendingResult {
    PendingResult() = default;
    explicit PendingResult(std::string id) : tool_use_id(std::move(id)) {}

    std::string tool_use_id;
    std::optional<std::string> content;
    bool is_error = false;
    bool failed = false;  // see ToolResult::failed
    // Kept for the after-hook when the result arrives later: the tool's name and input.
    std::optional<std::pair<std::string, Json>> awaiting_review;
    // Set while the call waits to be resolved (and still while an approved one runs).
    std::optional<DeferredCall> deferred;
    // Whether the deferred call was approved and is running now.
    bool running = false;

    bool awaits_resolution() const { return deferred && !content; }
};

// {"type": "tool_result", "tool_use_id", "content"} plus "is_error": true when set.
Json make_tool_result_block(const std::string& tool_use_id, std::string content, bool is_error);

// A step's response content as a list of blocks: an array as it is, a string
// as one text block, an object as a one-block list, anything else as one empty
// text block.
Json normalise_content(Json content);

// The `type` of a block that is an object ("" when absent); nullopt for
// blocks that are not objects.
std::optional<std::string> block_type(const Json& block);

// The text of the last text block; nullopt when there is none. A text block
// without `text` reads as null and fails like any other non-string text.
std::optional<std::string> last_text(const Json& blocks);

class Conversation {
public:
    // `busy_message` is the text of the RuntimeError a refused call raises.
    explicit Conversation(const char* busy_message) : busy_message_(busy_message) {}

    // Appends the response as one assistant message and returns its blocks.
    Json append_response(Json content);
    // Opens one empty result slot per tool_use block, in block order, for a new step.
    void open_results(const std::vector<const Json*>& tool_uses);
    // Runs every block through the dispatch into its slot, then flushes.
    // Returns true when the step was cancelled meanwhile: every slot still
    // open then holds "Error: Cancelled", and what tools started in this step
    // and would answer later is abandoned.
    bool run_tool_uses(const ToolRegistry& tools, const std::vector<const Json*>& tool_uses, const ToolHooks& hooks);
    // Fills the slot answering `tool_use_id` with a result that arrived later,
    // as reviewed by the after-hook.
    void deliver(const std::string& tool_use_id, std::string text, bool is_error, const ToolHooks& hooks);
    // Appends one user message with every result of the step, once all are present.
    void flush_tool_results();
    // Forgets messages, result slots and the last answer.
    void clear();

    // Re-entrance guard: every entry point from Python holds one for its whole
    // run, so a call made meanwhile (from a tool the step runs, or from another
    // thread) is refused with RuntimeError before it changes anything.
    class CallGuard {
    public:
        explicit CallGuard(const Conversation& conversation);
        ~CallGuard();
        CallGuard(const CallGuard&) = delete;
        CallGuard& operator=(const CallGuard&) = delete;

    private:
        const Conversation& conversation_;
    };
    void ensure_not_busy() const;
    bool is_busy() const { return busy_.load(); }

    std::vector<Json> messages;
    std::vector<PendingResult> pending_results;
    std::optional<std::string> last_answer;
    // The calls of the newest results message whose tool failed without `is_error`
    // (see ToolResult::failed), for the run's events.
    std::vector<std::string> quiet_failures;
    // Requests to stop the running step; the one member other threads may touch.
    Cancellation cancellation;
    // Hears the tools' output while they run (see ToolOutputSink); none by default.
    ToolOutputSink* output_sink = nullptr;
    // Consecutive read-only calls of one step run at the same time.
    bool parallel_tools = true;
    // Whether a before-hook may defer calls; where not (a subagent no engine's run can
    // pause for), a deferral refuses the call.
    bool accepts_deferral = false;

    // Whether any call of the current step waits to be resolved.
    bool has_deferred_calls() const;
    // Runs an approved deferred call (without asking the before-hook again) into
    // its slot, as a step would; the after-hook reviews its result.
    void run_approved(const ToolRegistry& tools, PendingResult& slot, const Json& input, const ToolHooks& hooks);
    // Puts back the result slots of a step stored earlier (see pending_state.hpp).
    void restore_results(std::vector<PendingResult> results);
    // The number of the current step (see ToolCall::step).
    uint64_t step() const { return step_; }

private:
    [[noreturn]] void refuse_busy() const;
    void dispatch_each(const ToolRegistry& tools, const std::vector<const Json*>& tool_uses, const ToolHooks& hooks);
    void dispatch_range(const ToolRegistry& tools, const std::vector<const Json*>& tool_uses, size_t begin, size_t end,
                        const ToolHooks& hooks);

    const char* busy_message_;
    mutable std::atomic<bool> busy_{false};
    // The thread whose call holds the guard, to tell re-entrance from contention.
    mutable std::atomic<std::thread::id> holder_{};
    uint64_t step_ = 0;
};

}  // namespace tallwick
