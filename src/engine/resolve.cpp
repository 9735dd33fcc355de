// Engine's deferred calls: listing them, answering one, and their state for a store.
#include <optional>
#include <stdexcept>

#include "engine/engine.hpp"
#include "engine/engine_errors.hpp"
#include "engine/pending_state.hpp"

namespace tallwick {
namespace {

std::string quoted_ids(const Json& calls) {
    std::string ids;
    for (const Json& call : calls) ids += (ids.empty() ? "'" : ", '") + call["id"].get<std::string>() + "'";
    return ids;
}

// Answers that cannot all hold: a result is given instead of running or refusing,
// an input only goes to a call that runs, a reason only with a refusal.
void check_consistent(const Engine::Resolution& answer) {
    if (answer.result && !answer.approve) throw std::invalid_argument("resolve: give result= or approve=False, not both");
    if (answer.input && (answer.result || !answer.approve)) {
        throw std::invalid_argument("resolve: input= goes only with an approved call that runs (not with result= or approve=False)");
    }
    if (answer.reason && answer.approve) {
        throw std::invalid_argument("resolve: reason= goes only with a denied call (approve=False)");
    }
}

constexpr const char* kCutOff =
    "Error: this approved call was interrupted before it returned a result; it may or may not have taken effect.";

std::string denial(const std::optional<std::string>& reason) {
    return reason ? "Permission denied: " + *reason : std::string("Permission denied");
}

// A denial or a given result: nothing runs, so a store that cannot record it leaves
// the call pending here as it still is there, and the answer can be given again.
template <typename Record>
void answer_unrun(Conversation& conversation, PendingResult& slot, std::string content, bool is_error, Record record) {
    std::vector<PendingResult> before = conversation.pending_results;
    size_t message_count = conversation.messages.size();
    slot.content = std::move(content);
    slot.is_error = is_error;
    slot.deferred.reset();
    conversation.flush_tool_results();
    try {
        record();
    } catch (...) {
        conversation.messages.resize(message_count);
        conversation.pending_results = std::move(before);
        throw;
    }
}

}  // namespace

void Engine::require_no_pending() const {
    if (!waits_for_approval(conversation_, tools_)) return;
    Json calls = pending_calls();
    throw PendingCallsError(std::to_string(calls.size()) + " tool call(s) of the last step wait to be resolved (" +
                            quoted_ids(calls) + "): answer each with resolve() first");
}

Json Engine::pending_calls() const { return waiting_calls(conversation_, tools_); }

Json Engine::pending_state() const { return exported_state(conversation_, tools_); }

void Engine::restore_pending(const Json& state) {
    if (done_) throw std::invalid_argument("restore_pending: the conversation is done");
    require_no_pending();
    restore_state(conversation_, tools_, state);
}

WaitingCall Engine::awaiting_call(const std::string& tool_use_id, const std::optional<std::string>& agent) {
    if (std::optional<WaitingCall> found = find_waiting_call(conversation_, tools_, hooks_, tool_use_id, agent)) {
        return *found;
    }
    Json calls = pending_calls();
    throw std::invalid_argument("No pending tool call with id '" + tool_use_id + "' (" +
                                (calls.empty() ? std::string("none is pending") : "pending: " + quoted_ids(calls)) + ")");
}

void Engine::record_pending() const {
    if (journal_) journal_->record(conversation_.messages, pending_state());
}

void Engine::resolve(const std::string& tool_use_id, Resolution answer) {
    WaitingCall waiting = awaiting_call(tool_use_id, answer.agent);
    PendingResult& slot = *waiting.slot;
    Conversation& conversation = *waiting.conversation;
    // A subagent's call runs in its conversation, which nothing else may use meanwhile.
    std::optional<Conversation::CallGuard> subagent_guard;
    if (waiting.run) subagent_guard.emplace(conversation);
    check_consistent(answer);
    require_call_as_asked(tool_use_id, *slot.deferred, conversation.messages);
    if (answer.approve && !answer.result) {
        Json input = answer.input ? std::move(*answer.input) : slot.deferred->input;
        // Recorded as running before it runs: a process that stops before the result
        // is recorded leaves the call cut off, never approvable a second time.
        slot.running = true;
        try {
            record_pending();
        } catch (...) {
            slot.running = false;
            throw;
        }
        try {
            if (waiting.run) {
                waiting.run->refresh_run_tools();
            } else {
                refresh_tool_sets();
            }
            conversation.run_approved(*waiting.tools, slot, input, waiting.hooks);
        } catch (...) {
            // Ctrl-C or an exit while it ran: answered as cut off, so it can never run again.
            slot.deferred.reset();
            slot.running = false;
            slot.content = kCutOff;
            slot.is_error = true;
            conversation.flush_tool_results();
            try {
                record_pending();
            } catch (...) {
                // What stopped the call is what the caller must see; the store shows it running.
            }
            throw;
        }
        conversation.flush_tool_results();
        record_pending();
        return;
    }
    bool given = answer.result.has_value();
    answer_unrun(conversation, slot, given ? std::move(*answer.result) : denial(answer.reason), !given,
                 [this] { record_pending(); });
}

}  // namespace tallwick
