// Requests opened on daemon Python threads; the caller waits in short slices and may leave the answer behind.
#include "mcp/http_open_on_thread.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "core/cancellation.hpp"
#include "core/host.hpp"
#include "module/url_open.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace tallwick {
namespace {

constexpr std::chrono::milliseconds kSignalCheckInterval{100};

// Shared by the caller and the thread. The mutex is never held while taking
// the interpreter lock, so neither side can block the other on it.
struct Opening {
    std::mutex mutex;
    std::condition_variable finished_signal;
    bool finished = false;
    bool left_behind = false;
    // Set by the thread, read by the caller once finished; both with the interpreter lock.
    py::object response;
    std::optional<py::error_already_set> failure;
};

void open_into(Opening& opening, py::handle request, std::optional<double> timeout) {
    py::object response;
    std::optional<py::error_already_set> failure;
    try {
        response = open_url(request, timeout);
    } catch (py::error_already_set& error) {
        failure = std::move(error);
    }
    bool left_behind = false;
    {
        std::lock_guard lock(opening.mutex);
        left_behind = opening.left_behind;
        if (!left_behind) {
            opening.response = std::move(response);
            opening.failure = std::move(failure);
            opening.finished = true;
        }
    }
    opening.finished_signal.notify_all();
    if (left_behind && response) {
        try {
            response.attr("close")();
        } catch (py::error_already_set&) {
        }
    }
}

// Waits for the thread; anything thrown meanwhile leaves the answer to it.
void wait_for(Opening& opening, const Deadline& deadline) {
    try {
        for (;;) {
            deadline.throw_if_passed();
            throw_if_cancelled();
            bool finished = false;
            {
                InterpreterUnlocked unlocked;
                std::unique_lock lock(opening.mutex);
                finished = opening.finished_signal.wait_for(
                    lock, std::chrono::milliseconds(deadline.wait_ms(kSignalCheckInterval)),
                    [&] { return opening.finished; });
            }
            if (finished) return;
            check_host_signals();
        }
    } catch (...) {
        std::lock_guard lock(opening.mutex);
        opening.left_behind = true;
        throw;
    }
}

}  // namespace

py::object open_on_thread(py::object request, const Deadline& deadline) {
    auto opening = std::make_shared<Opening>();
    std::optional<double> timeout = deadline.seconds_left();
    // The thread's target keeps the opening alive until the thread ends.
    py::cpp_function body([opening, request, timeout] { open_into(*opening, request, timeout); });
    py::module_ threading = py::module_::import("threading");
    threading.attr("Thread")("target"_a = body, "name"_a = "tallwick-mcp-request", "daemon"_a = true).attr("start")();
    wait_for(*opening, deadline);
    if (opening->failure) throw *opening->failure;
    return std::move(opening->response);
}

}  // namespace tallwick
