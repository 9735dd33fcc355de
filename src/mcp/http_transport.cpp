// The HTTP transport: messages POSTed, answers read from JSON bodies or event streams, sessions kept, renewed and ended.
#include "mcp/http_transport.hpp"

#include <stdexcept>
#include <string_view>

#include "core/cancellation.hpp"
#include "module/abandonable_call.hpp"
#include "module/python_errors.hpp"
#include "module/url_open.hpp"

namespace py = pybind11;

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
constexpr int kMethodNotAllowed = 405;

std::optional<std::string> header_of(py::handle response, const char* name) {
    py::object value = response.attr("headers").attr("get")(name);
    if (value.is_none()) return std::nullopt;
    return value.cast<std::string>();
}

bool is_request(const Json& message) { return message.contains("method") && message.contains("id"); }

// The HTTP status of a urllib HTTPError; 0 for any other failure.
int http_status(py::error_already_set& error) {
    py::object http_error = py::module_::import("urllib.error").attr("HTTPError");
    if (!error.matches(http_error)) return 0;
    return error.value().attr("code").cast<int>();
}

// urllib raises a socket time-out as it is while it waits for an answer, and
// wrapped in a URLError while it connects.
bool is_time_out(py::error_already_set& error) {
    if (error.matches(PyExc_TimeoutError)) return true;
    py::object url_error = py::module_::import("urllib.error").attr("URLError");
    if (!error.matches(url_error)) return false;
    return py::isinstance(error.value().attr("reason"), py::handle(PyExc_TimeoutError));
}

}  // namespace

HttpTransport::HttpTransport(std::string url, HeaderList headers)
    : url_(std::move(url)), user_headers_(std::move(headers)), mask_(user_headers_), inbox_(std::make_shared<Inbox>()) {}

HttpTransport::~HttpTransport() {
    if (!Py_IsInitialized()) return;
    py::gil_scoped_acquire lock;
    py::error_scope pending_error;
    stop_server_stream();
    stop_call_streams();
}

template <typename Exchange>
auto HttpTransport::guarded(const Deadline& deadline, bool carried_session, Exchange&& exchange)
    -> decltype(exchange()) {
    deadline.throw_if_passed();
    try {
        return exchange();
    } catch (py::error_already_set& error) {
        if (is_interrupt(error)) throw;
        if (deadline.seconds_left() && is_time_out(error)) throw DeadlinePassed();
        std::string text = kHttpError + mask_(error.what());
        if (carried_session && http_status(error) == kNotFound) throw SessionExpired(text);
        throw std::runtime_error(text);
    } catch (const std::exception& error) {
        if (dynamic_cast<const DeadlinePassed*>(&error) || dynamic_cast<const Cancelled*>(&error)) throw;
        throw std::runtime_error(kHttpError + mask_(error.what()));
    }
}

// The user's headers first, so the protocol's own win where the names meet.
HeaderList HttpTransport::protocol_headers(const char* accept) const {
    HeaderList headers = user_headers_;
    if (accept) headers.emplace_back("Accept", accept);
    if (!session_id_.empty()) headers.emplace_back("Mcp-Session-Id", session_id_);
    if (!protocol_version_.empty()) headers.emplace_back("MCP-Protocol-Version", protocol_version_);
    return headers;
}

py::object HttpTransport::request(const HeaderList& headers, py::object body, const char* method) const {
    py::dict fields;
    for (const auto& [name, value] : headers) fields[py::str(name)] = py::str(value);
    if (!body.is_none()) fields["Content-Type"] = "application/json";
    return url_request(url_, fields, std::move(body), method);
}

void HttpTransport::send(const Json& message, const Deadline& deadline) {
    if (closed_) throw std::runtime_error(std::string(kHttpError) + "the session is closed");
    if (message.value("method", std::string()) == "initialize") {
        // A new session begins; whatever belonged to the old one is over.
        session_id_.clear();
        stop_server_stream();
    }
    bool carried_session = !session_id_.empty();
    guarded(deadline, carried_session, [&] {
        py::object post = request(protocol_headers(kBothAnswerForms), py::bytes(json_dump(message)));
        if (!is_request(message)) {
            // Replies and notifications travel beside the answer being read, which stays open.
            open_url(post, deadline.seconds_left()).attr("close")();
            return;
        }
        stop_call_streams();
        awaited_id_ = message.at("id");
        // A body answer comes only when the server is done, and a cancelled step must not wait for it.
        std::optional<double> timeout = deadline.seconds_left();
        py::cpp_function open_post([post, timeout] { return open_url(post, timeout); });
        take_answer(call_abandonably(open_post, deadline, "tallwick-mcp-request"));
    });
}

void HttpTransport::take_answer(py::object response) {
    if (session_id_.empty()) {
        if (std::optional<std::string> session = header_of(response, "Mcp-Session-Id")) session_id_ = *session;
    }
    if (is_event_stream(response)) {
        StreamReconnect reconnect{url_, protocol_headers(kEventStream.data()), mask_};
        call_streams_.push_back(HttpEventStream::start(std::move(response), awaited_id_, inbox_, std::move(reconnect)));
        return;
    }
    queue_json_body(response);
    response.attr("close")();
}

// A body may hold one message or several; an empty body to a request has long
// been taken as an answer without a result.
void HttpTransport::queue_json_body(py::handle response) {
    std::string text = response.attr("read")().attr("decode")("utf-8").cast<std::string>();
    std::vector<Json> messages;
    if (text.empty()) {
        messages.push_back(Json{{"jsonrpc", "2.0"}, {"id", awaited_id_}});
    } else if (Json body = Json::parse(text, nullptr, true, false); body.is_array()) {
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
    } catch (py::error_already_set& error) {
        if (is_interrupt(error)) throw;
        // 405 says the server has no stream of its own; anything else, that it has none now.
        if (http_status(error) == kMethodNotAllowed) server_refuses_stream_ = true;
    } catch (const std::exception&) {
    }
}

void HttpTransport::open_server_stream(const Deadline& deadline) {
    HeaderList headers = protocol_headers(kEventStream.data());
    py::object response = open_url(request(headers), deadline.seconds_left());
    if (!is_event_stream(response)) {
        response.attr("close")();
        return;
    }
    server_stream_ = HttpEventStream::start(std::move(response), Json(), inbox_, StreamReconnect{url_, headers, mask_});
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
        py::object deleting = request(protocol_headers(nullptr), py::none(), "DELETE");
        open_url(deleting, kSessionEndSeconds).attr("close")();
    } catch (...) {
    }
    session_id_.clear();
}

}  // namespace tallwick
