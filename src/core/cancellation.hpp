// Stopping a step from any thread: the request, and the check long-running tools make.
#pragma once

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace tallwick {

// What a tool throws when it stops because its step was cancelled.
class Cancelled : public std::runtime_error {
public:
    Cancelled() : std::runtime_error("Cancelled") {}
};

class Cancellation {
public:
    // From any thread. A request only counts while a step runs, so a cancel
    // that arrives between steps never stops the next one. It reaches the
    // linked cancellations too. True when it counted for this one or a linked one.
    bool request();
    // Links the cancellation of work this one's step started and that goes on
    // in steps of its own (a delegated subagent run); unlink before it goes away.
    void link(Cancellation* child);
    void unlink(Cancellation* child);
    bool requested() const { return requested_.load(std::memory_order_relaxed); }

    // The stepping thread brackets the part of a step that may be cancelled.
    void begin_step();
    // Returns whether the step was cancelled, and forgets the request.
    bool end_step();

private:
    std::mutex mutex_;
    bool stepping_ = false;
    std::vector<Cancellation*> linked_;
    std::atomic<bool> requested_{false};
};

// While one lives, throw_if_cancelled on this thread answers for `cancellation`.
class CancellationScope {
public:
    explicit CancellationScope(const Cancellation* cancellation);
    ~CancellationScope();
    CancellationScope(const CancellationScope&) = delete;
    CancellationScope& operator=(const CancellationScope&) = delete;

private:
    const Cancellation* previous_;
};

// The cancellation of the step this thread works for; null outside any.
const Cancellation* current_cancellation();

// Throws Cancelled when `cancellation` (the step this thread works for, by
// default) was cancelled. Cheap enough to call per file or per 100 ms.
void throw_if_cancelled(const Cancellation* cancellation);
inline void throw_if_cancelled() { throw_if_cancelled(current_cancellation()); }

}  // namespace tallwick
