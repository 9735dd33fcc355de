// The host services of src/core/host.hpp for a program without an interpreter: native failures only, a lock that is a flag.
#include "fake_host.hpp"

#include "core/host.hpp"

namespace tallwick {
namespace {

thread_local bool lock_held = false;

}  // namespace

namespace fake_host {

bool holds_lock() { return lock_held; }
void take_lock_on_this_thread() { lock_held = true; }

}  // namespace fake_host

FailureDescription describe_failure(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return {error.what(), error.what(), false, false, false};
    } catch (...) {
        return {"", "", false, false, true};
    }
}

void check_host_signals() {}

InterpreterLocked::InterpreterLocked() : state_(lock_held ? 1 : 0) { lock_held = true; }

InterpreterLocked::~InterpreterLocked() { lock_held = state_ != 0; }

InterpreterUnlocked::InterpreterUnlocked() : saved_state_(lock_held ? &lock_held : nullptr) { lock_held = false; }

InterpreterUnlocked::~InterpreterUnlocked() {
    if (saved_state_) lock_held = true;
}

}  // namespace tallwick
