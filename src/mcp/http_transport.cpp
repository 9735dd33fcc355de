// The HTTP transport: messages POSTed, answers read from JSON bodies or event streams, sessions kept, renewed and ended.
#include "mcp/http_transport.hpp"

#include <stdexcept>
#include <string_view>

#include "core/cancellation.hpp"
#include "core/host.hpp"
#include "core/json_depth.hpp"

namespace tallwick {
namespace {

constexpr const char* kHttpError = "MCP HTTP error: ";
constexpr std::string_view kEventStream = "text/event-stream";
constexpr const char* kBothAnswerForms = "application/json, text/event-stream";
// A server that offers its own stream answers the GET at once; one that keeps
// the headers back must not hold up the connection for long.
constexpr double kServerStreamOpenSeconds = 5.0;
constexpr double kStreamStopSeconds = 2.0;
constexpr double kSessionEndSeconds = 5.0;
constexpr int kNotFound = 404;
constexpr size_t kBodyPieceBytes = 1024 * 1024;
constexpr int kMethodNotAllowed = 405;

// The body read piece by piece; one bigger than `limit` is read to its end and
// let go, and MessageTooLarge names its size.
std::string body_within(HttpResponse& response, size_t limit) {
    std::string body;
    size_t size = 0;
    for (;;) {
        std::string piece = response.read(kBodyPieceBytes);
        if (piece.empty()) break;
        size += piece.size();
        if (size <= limit) {
            body += piece;
        } else if (!body.empty()) {
            std::string().swap(body);
        }
        throw_if_cancelled();
    }
    if (size > limit) throw MessageTooLarge(size, limit);
    return body;
}

bool is_request(const Json& message) { return message.contains("method") && message.contains("id"); }

// The credential of an Authorization value: what follows its scheme word.
std::string credential_of(const std::string& authorization) {
    size_t space = authorization.find(' ');
    return space == std::string::npos ? authorization : authorization.substr(space + 1);
}

}  // namespace

HttpTransport::HttpTransport(std::string url, HeaderList headers, std::shared_ptr<HttpClient> http,
                             std::shared_ptr<Authorizer> authorizer, std::shared_ptr<LearntCredentials> learnt,
                             size_t max_message_bytes)
    : url_(std::move(url)), http_(std::move(http)), authorizer_(std::move(authorizer)),
      user_headers_(std::move(headers)), learnt_(std::move(learnt)), mask_(user_headers_, learnt_),
      max_message_bytes_(max_message_bytes), inbox_(std::make_shared<Inbox>()) {}

HttpTransport::~HttpTransport() {
    if (host_is_ending()) return;
    stop_server_stream();
    stop_call_streams();
}

template <typename Exchange>
auto HttpTransport::guarded(const Deadline& deadline, bool carried_session, Exchange&& exchange)
    -> decltype(exchange()) {
    deadline.throw_if_passed();
    try {
        return exchange();
    } catch (const HttpFailure& failure) {
        if (deadline.seconds_left() && failure.timed_out()) throw DeadlinePassed();
        if (failure.cause == HttpFailure::Cause::RedirectRefused) throw std::runtime_error(failure.what());
        std::string text = kHttpError + mask_(failure.what());
        if (carried_session && failure.status == kNotFound) throw SessionExpired(text);
        throw std::runtime_error(text);
    } catch (const std::exception& error) {
        if (dynamic_cast<const DeadlinePassed*>(&error) || dynamic_cast<const Cancelled*>(&error)) throw;
        if (describe_failure(std::current_exception()).must_propagate) throw;
        throw std::runtime_error(kHttpError + mask_(error.what()));
    }
}

// The user's headers first, so the protocol's own win where the names meet.
HeaderList HttpTransport::protocol_headers(const char* accept) const {
    HeaderList headers = user_headers_;
    if (authorizer_) {
        if (std::optional<std::string> authorization = authorizer_->authorization(url_)) {
            learnt_->add(*authorization);
            learnt_->add(credential_of(*authorization));
            headers.emplace_back("Authorization", *authorization);
        }
    }
    if (accept) headers.emplace_back("Accept", accept);
    if (!session_id_.empty()) headers.emplace_back("Mcp-Session-Id", session_id_);
    if (!protocol_version_.empty()) headers.emplace_back("MCP-Protocol-Version", protocol_version_);
    return headers;
}

template <typename Exchange>
auto HttpTransport::authorized(Exchange&& exchange) -> decltype(exchange()) {
    return with_authorization(authorizer_.get(), url_, std::forward<Exchange>(exchange), &signing_in_);
}

// Every request carries the user's headers, which must never reach another origin.
HttpRequest HttpTransport::request(HeaderList headers, std::optional<std::string> body, std::string method) const {
    if (body) headers.emplace_back("Content-Type", "application/json");
    HttpRequest request;
    request.url = url_;
    request.headers = std::move(headers);
    request.body = std::move(body);
    request.method = std::move(method);
    request.redirects = Redirects::SameOrigin;
    return request;
}

void HttpTransport::send(const Json& message, const Deadline& deadline) {
    if (closed_) throw std::runtime_error(std::string(kHttpError) + "the session is closed");
    if (message.value("method", std::string()) == "initialize") {
        // A new session begins; whatever belonged to the old one is over.
        session_id_.clear();
        stop_server_stream();
    }
    bool carried_session = !session_id_.empty();
    signing_in_ = Deadline::Clock::duration::zero();
    // A sign-in's time is the user's: the request sent after it has the time it had before.
    auto limit = [&] { return deadline.later_by(signing_in_); };
    guarded(deadline, carried_session, [&] {
        if (!is_request(message)) {
            // Replies and notifications travel beside the answer being read, which stays open.
            authorized([&] {
                HttpRequest post = request(protocol_headers(kBothAnswerForms), json_dump(message));
                http_->open(post, limit().seconds_left())->close();
            });
            return;
        }
        stop_call_streams();
        awaited_id_ = message.at("id");
        // A body answer comes only when the server is done, and a cancelled step must not wait for it.
        take_answer(authorized([&] {
            HttpRequest post = request(protocol_headers(kBothAnswerForms), json_dump(message));
            Deadline until = limit();
            return http_->open_abandonably(post, until.seconds_left(), until, current_cancellation());
        }));
    });
}

void HttpTransport::take_answer(std::unique_ptr<HttpResponse> response) {
    if (session_id_.empty()) {
        if (std::optional<std::string> session = response->header("Mcp-Session-Id")) session_id_ = *session;
    }
    if (is_event_stream(*response)) {
        StreamReconnect reconnect{http_, url_, protocol_headers(kEventStream.data()), mask_, authorizer_};
        call_streams_.push_back(HttpEventStream::start(std::move(response), awaited_id_, inbox_, std::move(reconnect),
                                                       max_message_bytes_));
        return;
    }
    queue_json_body(*response);
    response->close();
}

// A body may hold one message or several; an empty body to a request has long
// been taken as an answer without a result.
void HttpTransport::queue_json_body(HttpResponse& response) {
    std::string text = decode_utf8(body_within(response, max_message_bytes_), Utf8Errors::Strict);
    std::vector<Json> messages;
    if (text.empty()) {
        messages.push_back(Json{{"jsonrpc", "2.0"}, {"id", awaited_id_}});
    } else if (Json body = parse_outside_json(text); body.is_array()) {
        messages.assign(body.begin(), body.end());
    } else {
        messages.push_back(std::move(body));
    }
    for (Json& message : messages) inbox_->push(InboxItem::carrying(std::move(message)));
    InboxItem end = InboxItem::end_of_exchange(awaited_id_);
    end.failure = "the reply to request " + json_dump(awaited_id_) + " did not answer it";
    inbox_->push(std::move(end));
}

Json HttpTransport::receive(const Deadline& deadline) {
    for (;;) {
        InboxItem item = inbox_->take(deadline);
        if (item.kind == InboxItem::Kind::Message) return std::move(item.message);
        // The ends of the server's own stream and of earlier requests' streams concern nobody now.
        if (item.answered || item.request_id.is_null() || item.request_id != awaited_id_) continue;
        if (item.timed_out && deadline.seconds_left()) throw DeadlinePassed();
        if (!item.failure.empty()) throw std::runtime_error(kHttpError + item.failure);
        throw std::runtime_error(std::string(kHttpError) + "event stream ended without an answer to request " +
                                 json_dump(awaited_id_));
    }
}

std::optional<Json> HttpTransport::receive_ready() {
    while (std::optional<InboxItem> item = inbox_->try_take()) {
        if (item->kind == InboxItem::Kind::Message) return std::move(item->message);
    }
    return std::nullopt;
}

void HttpTransport::on_initialized(const Deadline& deadline) {
    if (server_refuses_stream_ || closed_) return;
    stop_server_stream();
    try {
        open_server_stream(deadline.at_most(Deadline::after(kServerStreamOpenSeconds)));
    } catch (const HttpFailure& failure) {
        // 405 says the server has no stream of its own; anything else, that it has none now.
        if (failure.status == kMethodNotAllowed) server_refuses_stream_ = true;
    } catch (const std::exception&) {
        if (describe_failure(std::current_exception()).must_propagate) throw;
    }
}

void HttpTransport::open_server_stream(const Deadline& deadline) {
    HeaderList headers;
    std::unique_ptr<HttpResponse> response = authorized([&] {
        headers = protocol_headers(kEventStream.data());
        return http_->open(request(headers), deadline.seconds_left());
    });
    if (!is_event_stream(*response)) {
        response->close();
        return;
    }
    server_stream_ =
        HttpEventStream::start(std::move(response), Json(), inbox_,
                               StreamReconnect{http_, url_, headers, mask_, authorizer_}, max_message_bytes_);
}

void HttpTransport::close() noexcept {
    if (closed_) return;
    closed_ = true;
    std::vector<std::shared_ptr<HttpEventStream>> streams = call_streams_;
    if (server_stream_) streams.push_back(server_stream_);
    stop_server_stream();
    stop_call_streams();
    for (auto& stream : streams) stream->join(kStreamStopSeconds);
    end_session();
}

void HttpTransport::stop_call_streams() noexcept {
    for (auto& stream : call_streams_) stream->stop();
    call_streams_.clear();
}

void HttpTransport::stop_server_stream() noexcept {
    if (!server_stream_) return;
    server_stream_->stop();
    server_stream_.reset();
}

// A server that allows no DELETE answers 405; the session ends on its side in time either way.
void HttpTransport::end_session() noexcept {
    if (session_id_.empty()) return;
    try {
        http_->open(request(protocol_headers(nullptr), std::nullopt, "DELETE"), kSessionEndSeconds)->close();
    } catch (...) {
    }
    session_id_.clear();
}

}  // namespace tallwick
