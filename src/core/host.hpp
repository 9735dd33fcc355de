// What the engine and the native tools need from the interpreter that hosts them, wherever they run.
// The binding layer defines these (src/module/python_host.cpp), and a program
// without an interpreter its own, so that nothing outside src/module has to
// name the interpreter. What a single part needs (HTTP, processes, the
// application's callables) it is handed as an interface instead.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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

// Runs `body`; any failure but Ctrl-C, sys.exit() or one nobody describes is
// handed, as its text, to `on_failure`, whose value is returned instead.
template <typename Body, typename OnFailure>
auto unless_interrupted(Body&& body, OnFailure&& on_failure) -> decltype(body()) {
    try {
        return body();
    } catch (...) {
        FailureDescription failure = describe_failure(std::current_exception());
        if (failure.must_propagate || failure.unknown) throw;
        return on_failure(failure.text);
    }
}

// The same, for work whose failure nobody needs to hear about.
template <typename Body>
void ignoring_failures(Body&& body) {
    unless_interrupted(std::forward<Body>(body), [](const std::string&) {});
}

// The forms besides itself in which the interpreter's failure texts may quote
// `value`: as a str and as the bytes it encodes to (as in "Invalid header
// value b'...'"), without their quotes. A secret is masked in all of them.
std::vector<std::string> quoted_forms(const std::string& value);

// The encodings a server may echo a credential it was sent in: URL-encoded (as
// a form or a query carries it) and base64 (as a Basic header does), with and
// without padding, in the host's own reading of those encodings.
std::vector<std::string> encoded_forms(const std::string& value);

// An operating-system failure in the interpreter's words ("BrokenPipeError: [Errno 32] Broken pipe").
std::string describe_system_error(int error_number);

// Bytes decoded as UTF-8 the way the interpreter decodes them: leniently, each
// ill-formed sequence becoming U+FFFD, or strictly, throwing its failure.
enum class Utf8Errors { Replace, Strict };
std::string decode_utf8(const std::string& bytes, Utf8Errors errors);

// Whether the interpreter is ending. Its threads then stop where they wait,
// and waking one would run it into the teardown: what is left is left alone.
bool host_is_ending();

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

// A thread of the interpreter's own, for work that calls into it while it runs
// (reading an answer through its HTTP client). It never keeps the process
// from ending, and the interpreter ends it when it ends itself.
class HostThread {
public:
    virtual ~HostThread() = default;
    // Starts the body. Needs the interpreter lock.
    virtual void start() = 0;
    // On the thread itself: waits up to `seconds`, or until woken. True when woken.
    virtual bool sleep(double seconds) = 0;
    // From any thread: ends the thread's sleep at once, and every later one.
    // It runs no interpreter code, so a Ctrl-C that is pending stays pending for the caller.
    virtual void wake() noexcept = 0;
    // Waits up to `seconds` for the thread to end. Needs the interpreter lock, which it releases meanwhile.
    virtual void join(double seconds) noexcept = 0;
};

// A thread named `name` that will run `body`, holding the interpreter lock
// whenever it is not waiting. Needs the interpreter lock.
std::unique_ptr<HostThread> make_host_thread(const char* name, std::function<void()> body);

}  // namespace tallwick
