// One event stream of an HTTP session, read on a thread of its own into the inbox and resumed when it ends early.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include <pybind11/pybind11.h>

#include "core/json.hpp"
#include "mcp/event_stream.hpp"
#include "mcp/header_mask.hpp"
#include "mcp/http_inbox.hpp"

namespace tallwick {

// Whether an HTTP response's Content-Type says it is an event stream.
bool is_event_stream(pybind11::handle response);

// How to open the stream again with GET: everything but Last-Event-ID.
struct StreamReconnect {
    std::string url;
    HeaderList headers;
    HeaderMask mask;
};

// The thread holds the interpreter lock whenever it touches a Python object
// (it runs as a Python thread); it reads with blocking calls that release it.
class HttpEventStream {
public:
    // Starts reading `response` on a new thread. `request_id` is the id of the
    // request whose answer the stream carries; null for the server's own stream,
    // which is reopened whenever it ends. Needs the interpreter lock.
    static std::shared_ptr<HttpEventStream> start(pybind11::object response, Json request_id,
                                                  std::shared_ptr<Inbox> inbox, StreamReconnect reconnect);
    ~HttpEventStream();
    HttpEventStream(const HttpEventStream&) = delete;
    HttpEventStream& operator=(const HttpEventStream&) = delete;

    // Asks the thread to end and wakes it from any wait. Needs the interpreter lock.
    void stop() noexcept;
    // Waits up to `seconds` for the thread to end. Needs the interpreter lock, which it releases meanwhile.
    void join(double seconds) noexcept;
    bool finished() const { return finished_.load(); }

private:
    HttpEventStream(Json request_id, std::shared_ptr<Inbox> inbox, StreamReconnect reconnect);

    void run();
    void read_events(pybind11::handle response, bool& answered);
    bool answers_request(const Json& message) const;
    bool should_resume(bool answered) const;
    bool wait_before_reconnecting();
    pybind11::object reopen();
    // The descriptor stop() may shut down to wake a blocked read; false when stopping already.
    bool watch(pybind11::handle response);
    void release(pybind11::object& response);
    bool stopping() const;

    Json request_id_;
    std::shared_ptr<Inbox> inbox_;
    StreamReconnect reconnect_;
    EventStreamReader reader_;
    pybind11::object first_response_;
    pybind11::object wake_;    // a threading.Event set by stop(), so a wait to reconnect ends at once
    pybind11::object thread_;  // the threading.Thread reading the stream

    mutable std::mutex mutex_;  // guards the two below; never held while touching Python
    bool stopping_ = false;
    int fd_ = -1;
    std::atomic<bool> finished_{false};
};

}  // namespace tallwick
