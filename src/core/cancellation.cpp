// Cancellation requests and the per-thread view of the step being worked for.
#include "core/cancellation.hpp"

#include <algorithm>

namespace tallwick {
namespace {

// Null on a thread with no scope, where throw_if_cancelled() then does nothing.
thread_local const Cancellation* step_cancellation = nullptr;

}  // namespace

bool Cancellation::request() {
    std::lock_guard<std::mutex> lock(mutex_);
    bool counted = stepping_;
    if (stepping_) requested_.store(true);
    // The child is asked before `counted` is looked at, so the short circuit cannot skip one. This
    // lock is held while each child takes its own, so links must not form a cycle.
    for (Cancellation* child : linked_) counted = child->request() || counted;
    return counted;
}

void Cancellation::link(Cancellation* child) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::find(linked_.begin(), linked_.end(), child) == linked_.end()) linked_.push_back(child);
}

void Cancellation::unlink(Cancellation* child) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase(linked_, child);
}

void Cancellation::begin_step() {
    std::lock_guard<std::mutex> lock(mutex_);
    stepping_ = true;
    requested_.store(false);
}

bool Cancellation::end_step() {
    std::lock_guard<std::mutex> lock(mutex_);
    stepping_ = false;
    // Under the mutex request() takes, a request either lands in this step and is returned here,
    // or finds stepping_ false and sets nothing.
    return requested_.exchange(false);
}

CancellationScope::CancellationScope(const Cancellation* cancellation) : previous_(step_cancellation) {
    step_cancellation = cancellation;
}

// Restoring the previous pointer lets scopes nest, so they must end in reverse order on the thread
// that made them.
CancellationScope::~CancellationScope() { step_cancellation = previous_; }

const Cancellation* current_cancellation() { return step_cancellation; }

void throw_if_cancelled(const Cancellation* cancellation) {
    if (cancellation && cancellation->requested()) throw Cancelled();
}

}  // namespace tallwick
