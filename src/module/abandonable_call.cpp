// Python calls on daemon threads; the caller waits in short slices and may leave the result behind.
#include "module/abandonable_call.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "core/host.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace tallwick {
namespace {

// Short enough that a cancel or Ctrl-C feels immediate, long enough to cost nothing.
constexpr std::chrono::milliseconds kCheckInterval{100};

// Shared by the caller and the thread. The mutex is never held while taking
// the interpreter lock, so neither side can block the other on it.
struct Outcome {
    std::mutex mutex;
    std::condition_variable finished_signal;
    bool finished = false;
    bool left_behind = false;
    // Set by the thread, read by the caller once finished; both with the interpreter lock.
    py::object result;
    std::optional<py::error_already_set> failure;
};

// The calls into the interpreter on this thread go through the C API with no
// temporary objects of pybind11's: a daemon thread still inside one when the
// interpreter ends is stopped there, and unwinding its frames must not drop
// references without the interpreter lock.
void close_quietly(py::handle result) {
    if (!result || !py::hasattr(result, "close")) return;
    PyObject* closed = PyObject_CallMethod(result.ptr(), "close", nullptr);
    if (closed == nullptr) {
        PyErr_Clear();
        return;
    }
    Py_DECREF(closed);
}

void run_into(Outcome& outcome, py::handle call) {
    py::object result;
    std::optional<py::error_already_set> failure;
    if (PyObject* answer = PyObject_CallObject(call.ptr(), nullptr)) {
        result = py::reinterpret_steal<py::object>(answer);
    } else {
        failure.emplace();
    }
    bool left_behind = false;
    {
        std::lock_guard lock(outcome.mutex);
        left_behind = outcome.left_behind;
        if (!left_behind) {
            outcome.result = std::move(result);
            outcome.failure = std::move(failure);
            outcome.finished = true;
        }
    }
    outcome.finished_signal.notify_all();
    if (left_behind) close_quietly(result);
}

// Waits for the thread; anything thrown meanwhile leaves the result to it.
void wait_for(Outcome& outcome, const Deadline& deadline, const Cancellation* cancellation) {
    try {
        for (;;) {
            deadline.throw_if_passed();
            throw_if_cancelled(cancellation);
            bool finished = false;
            {
                InterpreterUnlocked unlocked;
                std::unique_lock lock(outcome.mutex);
                finished = outcome.finished_signal.wait_for(lock, std::chrono::milliseconds(deadline.wait_ms(kCheckInterval)),
                                                            [&] { return outcome.finished; });
            }
            if (finished) return;
            check_host_signals();
        }
    } catch (...) {
        std::lock_guard lock(outcome.mutex);
        outcome.left_behind = true;
        throw;
    }
}

}  // namespace

py::object call_abandonably(py::object call, const Deadline& deadline, const Cancellation* cancellation,
                            const char* thread_name) {
    auto outcome = std::make_shared<Outcome>();
    // The thread's target keeps the outcome alive until the thread ends.
    py::cpp_function body([outcome, call] { run_into(*outcome, call); });
    py::module_ threading = py::module_::import("threading");
    threading.attr("Thread")("target"_a = body, "name"_a = thread_name, "daemon"_a = true).attr("start")();
    wait_for(*outcome, deadline, cancellation);
    if (outcome->failure) throw *outcome->failure;
    return std::move(outcome->result);
}

}  // namespace tallwick
