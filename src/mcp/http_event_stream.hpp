// One event stream of an HTTP session, read on a thread of its own into the inbox and resumed when it ends early.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "core/authorizer.hpp"
#include "core/host.hpp"
#include "core/http_client.hpp"
#include "core/json.hpp"
#include "mcp/event_stream.hpp"
#include "mcp/header_mask.hpp"
#include "mcp/http_inbox.hpp"

namespace tallwick {

// Whether an HTTP answer's Content-Type says it is an event stream.
bool is_event_stream(HttpResponse& response);

// How to open the stream again with GET: everything but Last-Event-ID and
// the authorization of the moment, which the authorizer (if any) gives (its
// refusals are not answered from the stream's thread).
struct StreamReconnect {
    std::shared_ptr<HttpClient> http;
    std::string url;
    HeaderList headers;
    HeaderMask mask;
    std::shared_ptr<Authorizer> authorizer;
};

// The thread is one of the host's (it reads through the host's HTTP client);
// it reads with blocking calls, which stop() ends by shutting the socket down.
class HttpEventStream {
public:
    // Starts reading `response` on a new thread. `request_id` is the id of the
    // request whose answer the stream carries; null for the server's own stream,
    // which is reopened whenever it ends.
    // An event whose data is bigger than `max_message_bytes` is passed over, and
    // so is one nested too deep; either fails the request the stream answers.
    static std::shared_ptr<HttpEventStream> start(std::unique_ptr<HttpResponse> response, Json request_id,
                                                  std::shared_ptr<Inbox> inbox, StreamReconnect reconnect,
                                                  size_t max_message_bytes);
    HttpEventStream(const HttpEventStream&) = delete;
    HttpEventStream& operator=(const HttpEventStream&) = delete;

    // Stops every stream still running in the process and waits up to
    // `seconds` for each thread to end: for the interpreter's exit, after
    // which a thread still reading would run into the interpreter's teardown.
    static void stop_every_stream(double seconds) noexcept;

    // Asks the thread to end and wakes it from any wait.
    void stop() noexcept;
    // Waits up to `seconds` for the thread to end.
    void join(double seconds) noexcept;
    bool finished() const { return finished_.load(); }

private:
    HttpEventStream(Json request_id, std::shared_ptr<Inbox> inbox, StreamReconnect reconnect, size_t max_message_bytes);

    void run();
    void read_events(HttpResponse& response, bool& answered);
    // Hands the reader the next line; false at the end of the stream. Throws
    // what the reader throws for an event it refuses.
    bool feed_next_line(HttpResponse& response, std::optional<std::string>& data);
    // Tells the session that a message for the request was refused, and why.
    void refuse(const std::string& reason);
    bool answers_request(const Json& message) const;
    bool should_resume(bool answered) const;
    bool wait_before_reconnecting();
    std::unique_ptr<HttpResponse> reopen();
    // The descriptor stop() may shut down to wake a blocked read; false when stopping already.
    bool watch(HttpResponse& response);
    void release(std::unique_ptr<HttpResponse>& response);
    bool stopping() const;

    Json request_id_;
    std::shared_ptr<Inbox> inbox_;
    StreamReconnect reconnect_;
    size_t max_line_bytes_;  // a line longer than this is counted, not kept
    EventStreamReader reader_;
    std::unique_ptr<HttpResponse> first_response_;
    std::unique_ptr<HostThread> thread_;  // its sleeps are the waits to reconnect, which stop() ends at once

    mutable std::mutex mutex_;  // guards the two below; never held while calling into the host
    bool stopping_ = false;
    int fd_ = -1;
    std::atomic<bool> finished_{false};
};

}  // namespace tallwick
