// Event streams read on host threads: messages into the inbox, a GET with Last-Event-ID after the server's retry interval.
#include "mcp/http_event_stream.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cxxabi.h>
#include <string_view>
#include <sys/socket.h>
#include <vector>

#include "core/json_depth.hpp"
#include "mcp/message_limit.hpp"

namespace tallwick {
namespace {

constexpr long kDefaultRetryMs = 1000;
constexpr std::string_view kEventStream = "text/event-stream";
constexpr size_t kLinePieceBytes = 1024 * 1024;
// A data line holds its field name, a space and a line ending besides the data.
constexpr size_t kFieldNameAllowance = 16;

// White space as the host trims it off a header value: ASCII's, the separator
// controls, and NEL and NBSP, which a header decoded as Latin-1 may hold (in UTF-8).
size_t trimmed_start(const std::string& value) {
    size_t at = 0;
    while (at < value.size()) {
        unsigned char byte = static_cast<unsigned char>(value[at]);
        if (std::isspace(byte) || (byte >= 0x1c && byte <= 0x1f)) {
            ++at;
        } else if (byte == 0xc2 && at + 1 < value.size() &&
                   (static_cast<unsigned char>(value[at + 1]) == 0x85 || static_cast<unsigned char>(value[at + 1]) == 0xa0)) {
            at += 2;
        } else {
            break;
        }
    }
    return at;
}

// Every stream started in the process, for stop_every_stream(); an ended one is let go at the next start.
struct LiveStreams {
    std::mutex mutex;
    std::vector<std::weak_ptr<HttpEventStream>> streams;
};

// Never destroyed: the interpreter's exit may come after static destructors began.
LiveStreams& live_streams() {
    static LiveStreams* live = new LiveStreams();
    return *live;
}

void keep_track_of(const std::shared_ptr<HttpEventStream>& stream) {
    LiveStreams& live = live_streams();
    std::lock_guard lock(live.mutex);
    std::erase_if(live.streams, [](const std::weak_ptr<HttpEventStream>& known) {
        std::shared_ptr<HttpEventStream> running = known.lock();
        return !running || running->finished();
    });
    live.streams.push_back(stream);
}

}  // namespace

void HttpEventStream::stop_every_stream(double seconds) noexcept {
    std::vector<std::shared_ptr<HttpEventStream>> running;
    {
        LiveStreams& live = live_streams();
        std::lock_guard lock(live.mutex);
        for (const auto& known : live.streams) {
            if (std::shared_ptr<HttpEventStream> stream = known.lock()) running.push_back(std::move(stream));
        }
        live.streams.clear();
    }
    for (auto& stream : running) stream->stop();
    for (auto& stream : running) stream->join(seconds);
}

bool is_event_stream(HttpResponse& response) {
    std::string type = response.header("Content-Type").value_or("");
    size_t start = trimmed_start(type);
    if (type.size() - start < kEventStream.size()) return false;
    for (size_t i = 0; i < kEventStream.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(type[start + i])) != kEventStream[i]) return false;
    }
    return true;
}

HttpEventStream::HttpEventStream(Json request_id, std::shared_ptr<Inbox> inbox, StreamReconnect reconnect,
                                 size_t max_message_bytes)
    : request_id_(std::move(request_id)), inbox_(std::move(inbox)), reconnect_(std::move(reconnect)),
      max_line_bytes_(max_message_bytes + std::min(kFieldNameAllowance, SIZE_MAX - max_message_bytes)),
      reader_(max_message_bytes) {}

std::shared_ptr<HttpEventStream> HttpEventStream::start(std::unique_ptr<HttpResponse> response, Json request_id,
                                                        std::shared_ptr<Inbox> inbox, StreamReconnect reconnect,
                                                        size_t max_message_bytes) {
    std::shared_ptr<HttpEventStream> stream(
        new HttpEventStream(std::move(request_id), std::move(inbox), std::move(reconnect), max_message_bytes));
    stream->first_response_ = std::move(response);
    // The thread's body keeps the stream alive until the thread ends.
    stream->thread_ = make_host_thread("tallwick-mcp-events", [stream] { stream->run(); });
    keep_track_of(stream);
    stream->thread_->start();
    return stream;
}

void HttpEventStream::stop() noexcept {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    }
    thread_->wake();
}

void HttpEventStream::join(double seconds) noexcept { thread_->join(seconds); }

bool HttpEventStream::stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
}

void HttpEventStream::run() {
    InboxItem end = InboxItem::end_of_exchange(request_id_);
    std::unique_ptr<HttpResponse> response = std::move(first_response_);
    try {
        while (response) {
            read_events(*response, end.answered);
            release(response);
            if (stopping() || !should_resume(end.answered) || !wait_before_reconnecting()) break;
            response = reopen();
        }
    } catch (abi::__forced_unwind&) {
        throw;  // the interpreter is ending this thread
    } catch (const HttpFailure& failure) {
        end.timed_out = failure.cause == HttpFailure::Cause::WaitTimedOut;
        end.failure = reconnect_.mask(failure.what());
    } catch (const std::exception& error) {
        end.failure = reconnect_.mask(error.what());
    }
    release(response);
    finished_.store(true);
    inbox_->push(std::move(end));
}

// A message refused for its size or depth fails the request, and the stream
// reads on: what the server sends next is still the session's.
void HttpEventStream::read_events(HttpResponse& response, bool& answered) {
    if (!watch(response)) return;
    response.wait_without_time_out();
    for (;;) {
        std::optional<Json> message;
        try {
            std::optional<std::string> data;
            if (!feed_next_line(response, data)) return;
            if (!data) continue;
            message = parse_outside_json(*data);
        } catch (const MessageTooLarge& refused) {
            refuse(refused.what());
            continue;
        } catch (const JsonTooDeep& refused) {
            refuse(refused.what());
            continue;
        }
        if (answers_request(*message)) answered = true;
        inbox_->push(InboxItem::carrying(std::move(*message)));
    }
}

// Reads a line in pieces, so that one longer than the limit is counted as it
// passes rather than held.
bool HttpEventStream::feed_next_line(HttpResponse& response, std::optional<std::string>& data) {
    std::string line;
    size_t size = 0;
    for (;;) {
        std::string piece = response.read_line(kLinePieceBytes);
        if (stopping()) return false;
        if (piece.empty()) break;
        size += piece.size();
        if (size <= max_line_bytes_) {
            line += piece;
        } else if (!line.empty()) {
            std::string().swap(line);
        }
        if (piece.back() == '\n') break;
    }
    if (size == 0) {
        reader_.finish();  // the stream ended
        return false;
    }
    if (size > max_line_bytes_) {
        reader_.feed_overlong(size);
    } else {
        data = reader_.feed(line);
    }
    return true;
}

void HttpEventStream::refuse(const std::string& reason) {
    InboxItem refusal = InboxItem::end_of_exchange(request_id_);
    refusal.failure = reason;
    inbox_->push(std::move(refusal));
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
    thread_->sleep(seconds);
    return !stopping();
}

std::unique_ptr<HttpResponse> HttpEventStream::reopen() {
    HttpRequest request;
    request.url = reconnect_.url;
    request.headers = reconnect_.headers;
    request.redirects = Redirects::SameOrigin;
    if (!reader_.last_event_id().empty()) request.headers.emplace_back("Last-Event-ID", reader_.last_event_id());
    if (reconnect_.authorizer) {
        // Sent after the stream's first headers, so the token of the moment wins. A refusal
        // ends the stream rather than start a sign-in from this thread: the next request
        // the application makes signs in again.
        if (std::optional<std::string> value = reconnect_.authorizer->authorization(reconnect_.url)) {
            request.headers.emplace_back("Authorization", *value);
        }
    }
    std::unique_ptr<HttpResponse> response = reconnect_.http->open(request, kHttpTimeoutSeconds);
    if (!is_event_stream(*response)) {
        response->close();
        throw std::runtime_error("the server answered the reconnection without an event stream");
    }
    return response;
}

bool HttpEventStream::watch(HttpResponse& response) {
    int fd = response.descriptor();
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    fd_ = fd;
    return true;
}

// The descriptor is forgotten before the response closes it, so stop() never
// shuts down a descriptor number that something else has been given since.
void HttpEventStream::release(std::unique_ptr<HttpResponse>& response) {
    if (!response) return;
    {
        std::lock_guard lock(mutex_);
        fd_ = -1;
    }
    try {
        response->close();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        // Closing what has already failed may fail again; the stream is over either way.
    }
    response.reset();
}

}  // namespace tallwick
