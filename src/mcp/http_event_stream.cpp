// Event streams read on Python threads: messages into the inbox, a GET with Last-Event-ID after the server's retry interval.
#include "mcp/http_event_stream.hpp"

#include <cxxabi.h>
#include <string_view>
#include <sys/socket.h>

#include "module/url_open.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace tallwick {
namespace {

constexpr long kDefaultRetryMs = 1000;
constexpr std::string_view kEventStream = "text/event-stream";

// The caller keeps the deadline and stops the stream itself, so the socket's
// own time-out, which bounded the wait for the headers, must not end a stream
// that is quiet for a while. A response that is not over a plain socket keeps it.
void let_stream_wait(py::handle response) {
    try {
        response.attr("fp").attr("raw").attr("_sock").attr("settimeout")(py::none());
    } catch (py::error_already_set&) {
    }
}

}  // namespace

bool is_event_stream(py::handle response) {
    py::object type = response.attr("headers").attr("get")("Content-Type", "");
    std::string lowered = py::str(type).attr("lower")().attr("strip")().cast<std::string>();
    return lowered.compare(0, kEventStream.size(), kEventStream) == 0;
}

HttpEventStream::HttpEventStream(Json request_id, std::shared_ptr<Inbox> inbox, StreamReconnect reconnect)
    : request_id_(std::move(request_id)), inbox_(std::move(inbox)), reconnect_(std::move(reconnect)) {}

HttpEventStream::~HttpEventStream() {
    if (Py_IsInitialized()) return;
    // Too late to let go of Python objects properly; the process is ending.
    first_response_.release();
    wake_.release();
    thread_.release();
}

std::shared_ptr<HttpEventStream> HttpEventStream::start(py::object response, Json request_id,
                                                        std::shared_ptr<Inbox> inbox, StreamReconnect reconnect) {
    std::shared_ptr<HttpEventStream> stream(
        new HttpEventStream(std::move(request_id), std::move(inbox), std::move(reconnect)));
    py::module_ threading = py::module_::import("threading");
    stream->first_response_ = std::move(response);
    stream->wake_ = threading.attr("Event")();
    // The thread's target keeps the stream alive until the thread ends.
    py::cpp_function body([stream] { stream->run(); });
    stream->thread_ = threading.attr("Thread")("target"_a = body, "name"_a = "tallwick-mcp-events", "daemon"_a = true);
    stream->thread_.attr("start")();
    return stream;
}

void HttpEventStream::stop() noexcept {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    }
    try {
        wake_.attr("set")();
    } catch (...) {
    }
}

void HttpEventStream::join(double seconds) noexcept {
    try {
        thread_.attr("join")(seconds);
    } catch (...) {
    }
}

bool HttpEventStream::stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
}

void HttpEventStream::run() {
    InboxItem end = InboxItem::end_of_exchange(request_id_);
    py::object response = std::move(first_response_);
    try {
        while (response) {
            read_events(response, end.answered);
            release(response);
            if (stopping() || !should_resume(end.answered) || !wait_before_reconnecting()) break;
            response = reopen();
        }
    } catch (abi::__forced_unwind&) {
        throw;  // the interpreter is ending this thread
    } catch (py::error_already_set& error) {
        end.timed_out = error.matches(PyExc_TimeoutError);
        end.failure = reconnect_.mask(error.what());
    } catch (const std::exception& error) {
        end.failure = reconnect_.mask(error.what());
    }
    release(response);
    finished_.store(true);
    inbox_->push(std::move(end));
}

void HttpEventStream::read_events(py::handle response, bool& answered) {
    if (!watch(response)) return;
    let_stream_wait(response);
    py::object readline = response.attr("readline");
    for (;;) {
        std::string line = readline().cast<std::string>();
        if (line.empty() || stopping()) return;
        std::optional<std::string> data = reader_.feed(line);
        if (!data) continue;
        Json message = Json::parse(*data, nullptr, true, false);
        if (answers_request(message)) answered = true;
        inbox_->push(InboxItem::carrying(std::move(message)));
    }
}

bool HttpEventStream::answers_request(const Json& message) const {
    if (request_id_.is_null() || !message.is_object() || message.contains("method")) return false;
    auto id = message.find("id");
    if (id == message.end() || id->is_null()) return message.contains("error");
    return *id == request_id_;
}

// A call's stream is resumed only when the server made it resumable (its
// events carry ids); the server's own stream is always opened again.
bool HttpEventStream::should_resume(bool answered) const {
    if (request_id_.is_null()) return true;
    return !answered && !reader_.last_event_id().empty();
}

bool HttpEventStream::wait_before_reconnecting() {
    double seconds = static_cast<double>(reader_.retry_ms().value_or(kDefaultRetryMs)) / 1000.0;
    wake_.attr("wait")(seconds);
    return !stopping();
}

py::object HttpEventStream::reopen() {
    py::dict headers;
    for (const auto& [name, value] : reconnect_.headers) headers[py::str(name)] = py::str(value);
    if (!reader_.last_event_id().empty()) headers["Last-Event-ID"] = reader_.last_event_id();
    py::object response = open_url(url_request(reconnect_.url, headers));
    if (!is_event_stream(response)) {
        response.attr("close")();
        throw std::runtime_error("the server answered the reconnection without an event stream");
    }
    return response;
}

bool HttpEventStream::watch(py::handle response) {
    int fd = response.attr("fileno")().cast<int>();
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    fd_ = fd;
    return true;
}

// The descriptor is forgotten before the response closes it, so stop() never
// shuts down a descriptor number that something else has been given since.
void HttpEventStream::release(py::object& response) {
    if (!response) return;
    {
        std::lock_guard lock(mutex_);
        fd_ = -1;
    }
    try {
        response.attr("close")();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        // Closing what has already failed may fail again; the stream is over either way.
    }
    response = py::object();
}

}  // namespace tallwick
