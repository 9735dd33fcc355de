// What the engine and the native tools need from the interpreter that hosts them.
// The binding layer defines these (src/module/python_host.cpp), so that nothing
// outside it has to name the interpreter.
#pragma once

#include <exception>
#include <string>

namespace tallwick {

// What a failure that left a tool says, and how the caller must treat it.
struct FailureDescription {
    std::string text;
    // The same in one line ("ValueError: reason"), without a traceback.
    std::string brief;
    // Raised by interpreter code (a Python exception), not by native code.
    bool raised_by_host = false;
    // Ctrl-C or sys.exit(): it must leave the engine's call exactly as it is.
    bool must_propagate = false;
    // Not an exception anyone describes (its text is empty).
    bool unknown = false;
};

// Needs the interpreter lock.
FailureDescription describe_failure(std::exception_ptr failure);

// Runs the handlers of signals that arrived meanwhile (taking the interpreter
// lock just for that), so native work that runs without the lock notices
// Ctrl-C. Throws what a handler raised.
void check_host_signals();

// Holds the interpreter lock on a thread that may not have it (a worker).
class InterpreterLocked {
public:
    InterpreterLocked();
    ~InterpreterLocked();
    InterpreterLocked(const InterpreterLocked&) = delete;
    InterpreterLocked& operator=(const InterpreterLocked&) = delete;

private:
    int state_;
};

// While one lives, other interpreter threads run; the holder must not touch
// interpreter objects. Releasing is skipped when the lock is not held.
class InterpreterUnlocked {
public:
    InterpreterUnlocked();
    ~InterpreterUnlocked();
    InterpreterUnlocked(const InterpreterUnlocked&) = delete;
    InterpreterUnlocked& operator=(const InterpreterUnlocked&) = delete;

private:
    void* saved_state_;
};

}  // namespace tallwick
