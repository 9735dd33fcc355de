// A Python call on a thread of its own, waited for while watching for a cancel.
#include "module/abandonable_call.hpp"

#include "core/cancellation.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace tallwick {
namespace {

// Short enough that a cancel feels immediate, long enough to cost nothing.
constexpr double kCancelCheckSeconds = 0.05;

}  // namespace

py::object call_abandonably(py::object call) {
    py::module_ threading = py::module_::import("threading");
    py::object done = threading.attr("Event")();
    // [result] or [None, exception]; written on the call's thread under the lock.
    py::list outcome;
    py::cpp_function run_call([call, done, outcome]() mutable {
        try {
            outcome.append(call());
        } catch (py::error_already_set& failure) {
            outcome.append(py::none());
            outcome.append(failure.value());
        }
        done.attr("set")();
    });
    threading.attr("Thread")("target"_a = run_call, "name"_a = "tallwick-request", "daemon"_a = true).attr("start")();
    // Event.wait gives the lock up while it waits, and Ctrl-C on the main
    // thread still ends it with KeyboardInterrupt.
    while (!done.attr("wait")(kCancelCheckSeconds).cast<bool>()) throw_if_cancelled();
    if (outcome.size() == 2) {
        py::object raised = outcome[1];
        PyErr_SetRaisedException(raised.release().ptr());
        throw py::error_already_set();
    }
    return outcome[0];
}

}  // namespace tallwick
