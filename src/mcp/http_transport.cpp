// The HTTP transport: messages POSTed, answers taken from JSON bodies or event streams, one session per client.
#include "mcp/http_transport.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string_view>

#include "mcp/transport_failure.hpp"
#include "module/url_open.hpp"

namespace py = pybind11;

namespace tallwick {
namespace {

constexpr const char* kHttpError = "MCP HTTP error: ";
constexpr std::string_view kEventStream = "text/event-stream";

std::optional<std::string> header_of(py::handle response, const char* name) {
    py::object value = response.attr("headers").attr("get")(name);
    if (value.is_none()) return std::nullopt;
    return value.cast<std::string>();
}

bool is_event_stream(const std::optional<std::string>& content_type) {
    if (!content_type) return false;
    std::string lowered = *content_type;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
    size_t start = lowered.find_first_not_of(' ');
    return start != std::string::npos && lowered.compare(start, kEventStream.size(), kEventStream) == 0;
}

bool is_request(const Json& message) { return message.contains("method") && message.contains("id"); }

// Runs `body`, giving any failure but an interrupt the transport's prefix.
template <typename Body>
auto as_http_error(Body&& body) -> decltype(body()) {
    try {
        return body();
    } catch (py::error_already_set& error) {
        rethrow_with_prefix(error, kHttpError);
    } catch (const std::exception& error) {
        throw std::runtime_error(std::string(kHttpError) + error.what());
    }
}

}  // namespace

HttpTransport::HttpTransport(std::string url) : url_(std::move(url)) {}

HttpTransport::~HttpTransport() {
    if (!stream_ || !Py_IsInitialized()) {
        stream_.release();
        return;
    }
    py::gil_scoped_acquire lock;
    py::error_scope pending_error;
    close_stream();
}

void HttpTransport::send(const Json& message) {
    as_http_error([&] {
        if (!is_request(message)) {
            // Replies and notifications travel beside the answer being read, which stays open.
            post(json_dump(message)).attr("close")();
            return;
        }
        close_stream();
        received_.clear();
        take_answer(post(json_dump(message)), message);
    });
}

py::object HttpTransport::post(const std::string& body) {
    py::object response = open_url(url_request(url_, headers(), py::bytes(body)));
    if (session_id_.empty()) {
        if (std::optional<std::string> session = header_of(response, "Mcp-Session-Id")) session_id_ = *session;
    }
    return response;
}

// A server following the protocol refuses a POST that does not accept both
// answer forms, and one without the session it handed out.
py::dict HttpTransport::headers() const {
    py::dict headers;
    headers["Content-Type"] = "application/json";
    headers["Accept"] = "application/json, text/event-stream";
    if (!session_id_.empty()) headers["Mcp-Session-Id"] = session_id_;
    if (!protocol_version_.empty()) headers["MCP-Protocol-Version"] = protocol_version_;
    return headers;
}

void HttpTransport::take_answer(py::handle response, const Json& request) {
    awaited_id_ = request.at("id");
    if (is_event_stream(header_of(response, "Content-Type"))) {
        stream_ = py::reinterpret_borrow<py::object>(response);
        stream_reader_ = EventStreamReader();
        return;
    }
    queue_json_body(response, request);
    response.attr("close")();
}

// A body may hold one message or several; an empty body to a request has long
// been taken as an answer without a result.
void HttpTransport::queue_json_body(py::handle response, const Json& request) {
    std::string text = response.attr("read")().attr("decode")("utf-8").cast<std::string>();
    if (text.empty()) {
        received_.push_back(Json{{"jsonrpc", "2.0"}, {"id", request.at("id")}});
        return;
    }
    Json body = Json::parse(text, nullptr, true, false);
    if (!body.is_array()) {
        received_.push_back(std::move(body));
        return;
    }
    for (Json& message : body) received_.push_back(std::move(message));
}

Json HttpTransport::receive() {
    if (!received_.empty()) {
        Json message = std::move(received_.front());
        received_.pop_front();
        return message;
    }
    std::optional<Json> message = as_http_error([&] { return next_event_message(); });
    if (message) return std::move(*message);
    throw std::runtime_error(std::string(kHttpError) + "event stream ended without an answer to request " +
                             json_dump(awaited_id_));
}

// The next message event of the open stream; nullopt once it has ended.
std::optional<Json> HttpTransport::next_event_message() {
    if (!stream_) return std::nullopt;
    py::object readline = stream_.attr("readline");
    for (;;) {
        std::string line = readline().cast<std::string>();
        if (line.empty()) {
            close_stream();
            return std::nullopt;
        }
        if (std::optional<std::string> data = stream_reader_.feed(line)) return Json::parse(*data, nullptr, true, false);
    }
}

void HttpTransport::close_stream() noexcept {
    if (!stream_) return;
    try {
        stream_.attr("close")();
    } catch (...) {
        // The answer is abandoned either way; a failing close has nobody to tell.
    }
    stream_ = py::object();
}

}  // namespace tallwick
