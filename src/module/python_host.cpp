// The interpreter services the engine asks for: failure descriptions and releasing the lock.
#include <pybind11/pybind11.h>

#include "core/host.hpp"
#include "module/python_errors.hpp"

namespace py = pybind11;

namespace tallwick {

namespace {

// "Type: message", as the last line of a traceback reads.
std::string brief_text(py::error_already_set& error) {
    std::string type = py::str(error.type().attr("__name__"));
    std::string message = py::str(error.value());
    return message.empty() ? type : type + ": " + message;
}

}  // namespace

FailureDescription describe_failure(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (py::error_already_set& error) {
        if (is_interrupt(error)) return {"", "", true, true, false};
        return {error.what(), brief_text(error), true, false, false};
    } catch (const std::exception& error) {
        return {error.what(), error.what(), false, false, false};
    } catch (...) {
        return {"", "", false, false, true};
    }
}

void check_host_signals() {
    py::gil_scoped_acquire locked;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

InterpreterLocked::InterpreterLocked() : state_(static_cast<int>(PyGILState_Ensure())) {}

InterpreterLocked::~InterpreterLocked() { PyGILState_Release(static_cast<PyGILState_STATE>(state_)); }

// A thread holds the lock exactly when it has a thread state attached.
// PyGILState_Check cannot tell: once any subinterpreter has existed it
// answers yes on every thread, and releasing on a worker thread that never
// held the lock would crash.
InterpreterUnlocked::InterpreterUnlocked()
    : saved_state_(PyThreadState_GetUnchecked() != nullptr ? PyEval_SaveThread() : nullptr) {}

InterpreterUnlocked::~InterpreterUnlocked() {
    if (saved_state_) PyEval_RestoreThread(static_cast<PyThreadState*>(saved_state_));
}

}  // namespace tallwick
