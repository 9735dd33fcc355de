// The interpreter's exit: the module's threads stopped while it still runs, and left alone once it ends.
#include <pybind11/pybind11.h>

#include <atomic>

#include "core/host.hpp"
#include "mcp/http_event_stream.hpp"
#include "module/bindings.hpp"

namespace py = pybind11;

namespace tallwick {
namespace {

// Long enough for a stream whose socket was shut down to close its answer.
constexpr double kStreamStopSeconds = 2.0;

std::atomic<bool> exit_begun{false};

// Runs among the interpreter's exit functions, while it is whole. A thread
// that is still inside a call into the interpreter when its teardown begins
// is ended where it waits for the interpreter lock, and the unwinding of its
// native frames would drop Python references without that lock: every
// thread that may be in such a call is ended here first. Applications that
// close their engines never reach this with anything left to stop.
void stop_threads() {
    HttpEventStream::stop_every_stream(kStreamStopSeconds);
    exit_begun.store(true);
}

}  // namespace

bool host_is_ending() { return exit_begun.load() || !Py_IsInitialized() || Py_IsFinalizing(); }

void register_exit_hook() {
    py::module_::import("atexit").attr("register")(py::cpp_function(&stop_threads));
}

}  // namespace tallwick
