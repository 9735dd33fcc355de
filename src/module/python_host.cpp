// The interpreter services the native code asks for wherever it runs: failures in Python's words, signals, the lock, threads.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/host.hpp"
#include "module/python_errors.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace tallwick {

namespace {

// "Type: message", as the last line of a traceback reads.
std::string brief_text(py::error_already_set& error) {
    std::string type = py::str(error.type().attr("__name__"));
    std::string message = py::str(error.value());
    return message.empty() ? type : type + ": " + message;
}

// repr() without its quotes: str -> 'x', bytes -> b'x'.
std::string quoted_inside(py::handle value, size_t prefix_length) {
    std::string quoted = py::repr(value).cast<std::string>();
    if (quoted.size() < prefix_length + 1) return "";
    return quoted.substr(prefix_length, quoted.size() - prefix_length - 1);
}

// Sleeps longer than this are cut to it; the standard clock cannot count much further.
constexpr double kLongestSleepSeconds = 365.0 * 24 * 3600;

// What a host thread and its owner share. Waking, sleeping and joining use no
// Python: on the main thread Python code (even a weak reference's callback run
// when a thread object is freed) runs the handler of a Ctrl-C that has just
// arrived, and the KeyboardInterrupt it raises there would be lost.
struct HostThreadState {
    std::mutex mutex;
    std::condition_variable changed;
    bool woken = false;
    bool ended = false;
    // The owner has let go of everything it held of the thread object to start it.
    bool started = false;
    // The threading.Thread, let go by the thread itself when its body is done
    // and its owner holds nothing of it any more, so that it is freed there.
    py::object thread;

    void mark(bool HostThreadState::*flag) noexcept {
        {
            std::lock_guard lock(mutex);
            this->*flag = true;
        }
        changed.notify_all();
    }

    // On the thread, holding the interpreter lock, which it lets go meanwhile.
    void let_go_of_thread_object() {
        PyThreadState* saved = PyEval_SaveThread();
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return started; });
        }
        PyEval_RestoreThread(saved);
        thread = py::object();
    }
};

// Marks a flag of the state however the scope is left (the interpreter's own
// unwinding of an ending daemon thread included).
struct MarkOnExit {
    HostThreadState& state;
    bool HostThreadState::*flag;
    ~MarkOnExit() { state.mark(flag); }
};

// A threading.Thread (a daemon) whose sleeps and end are waited for natively.
class PythonThread final : public HostThread {
public:
    PythonThread(const char* name, std::function<void()> body) : state_(std::make_shared<HostThreadState>()) {
        py::module_ threading = py::module_::import("threading");
        py::cpp_function target([state = state_, body = std::move(body)] {
            MarkOnExit ended{*state, &HostThreadState::ended};
            body();
            state->let_go_of_thread_object();
        });
        state_->thread = threading.attr("Thread")("target"_a = target, "name"_a = name, "daemon"_a = true);
    }

    // Only a thread that never ran still has its thread object here.
    ~PythonThread() override {
        if (host_is_ending()) {
            state_->thread.release();  // too late to let go of it properly: the process is ending
            return;
        }
        py::gil_scoped_acquire lock;
        py::error_scope pending_error;
        state_->thread = py::object();
    }

    // What this thread holds of the thread object while starting it is let go
    // before the thread may let go of its own, so this thread never frees it.
    void start() override {
        MarkOnExit started{*state_, &HostThreadState::started};
        py::object(state_->thread).attr("start")();
    }

    // The lock is taken back outside any destructor: when the interpreter ends
    // meanwhile, taking it ends this thread by unwinding, which a destructor
    // may not let through.
    bool sleep(double seconds) override {
        auto longest = std::chrono::duration<double>(std::min(std::max(seconds, 0.0), kLongestSleepSeconds));
        PyThreadState* saved = PyEval_SaveThread();
        bool woken = false;
        {
            std::unique_lock lock(state_->mutex);
            woken = state_->changed.wait_for(lock, longest, [&] { return state_->woken; });
        }
        PyEval_RestoreThread(saved);
        return woken;
    }

    void wake() noexcept override {
        {
            std::lock_guard lock(state_->mutex);
            state_->woken = true;
        }
        state_->changed.notify_all();
    }

    void join(double seconds) noexcept override {
        if (host_is_ending()) return;
        auto longest = std::chrono::duration<double>(std::min(std::max(seconds, 0.0), kLongestSleepSeconds));
        InterpreterUnlocked unlocked;
        std::unique_lock lock(state_->mutex);
        state_->changed.wait_for(lock, longest, [&] { return state_->ended; });
    }

private:
    std::shared_ptr<HostThreadState> state_;
};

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

std::vector<std::string> quoted_forms(const std::string& value) {
    py::gil_scoped_acquire lock;
    std::vector<std::string> forms;
    // A form the value cannot take (not valid UTF-8, not encodable) is never quoted in that form either.
    ignoring_failures([&] {
        py::str text(value);
        forms.push_back(quoted_inside(text, 1));
        for (const char* encoding : {"latin-1", "utf-8"}) {
            ignoring_failures([&] { forms.push_back(quoted_inside(text.attr("encode")(encoding), 2)); });
        }
    });
    return forms;
}

std::vector<std::string> encoded_forms(const std::string& value) {
    py::gil_scoped_acquire lock;
    std::vector<std::string> forms;
    ignoring_failures([&] {
        py::object parse = py::module_::import("urllib.parse");
        py::object base64 = py::module_::import("base64");
        py::str text(value);
        forms.push_back(py::cast<std::string>(parse.attr("quote")(text, py::arg("safe") = "")));
        forms.push_back(py::cast<std::string>(parse.attr("quote_plus")(text)));
        py::bytes raw = text.attr("encode")("utf-8");
        for (const char* encoder : {"b64encode", "urlsafe_b64encode"}) {
            py::str encoded = base64.attr(encoder)(raw).attr("decode")("ascii");
            forms.push_back(py::cast<std::string>(encoded));
            forms.push_back(py::cast<std::string>(encoded.attr("rstrip")("=")));
        }
    });
    return forms;
}

std::string describe_system_error(int error_number) {
    py::gil_scoped_acquire lock;
    errno = error_number;
    PyErr_SetFromErrno(PyExc_OSError);
    return py::error_already_set().what();
}

std::string decode_utf8(const std::string& bytes, Utf8Errors errors) {
    py::gil_scoped_acquire lock;
    const char* handler = errors == Utf8Errors::Replace ? "replace" : "strict";
    PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), handler);
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text).cast<std::string>();
}

std::unique_ptr<HostThread> make_host_thread(const char* name, std::function<void()> body) {
    return std::make_unique<PythonThread>(name, std::move(body));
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
