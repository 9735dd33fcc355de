// The HTTP transport: JSON-RPC over POST, answers as JSON bodies or event streams, one session per client.
#include "mcp/http_transport.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string_view>

#include "module/python_errors.hpp"
#include "mcp/event_stream.hpp"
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

}  // namespace

HttpTransport::HttpTransport(std::string url) : url_(std::move(url)) {}

Json HttpTransport::request(const std::string& method, const Json& params, int32_t id) {
    Answer answer = post(request_text(method, params, id), id);
    if (method == "initialize") remember_session(answer);
    return std::move(answer.message);
}

void HttpTransport::notify(const std::string& method, const Json& params) {
    // A notification expects no answer, so there is nobody to tell of a failure.
    ignoring_failures([&] { post(notification_text(method, params), std::nullopt); });
}

HttpTransport::Answer HttpTransport::post(const std::string& body, std::optional<int32_t> awaited_id) {
    try {
        py::object response = open_url(url_request(url_, headers(), py::bytes(body)));
        Answer answer{read_body(response, awaited_id), header_of(response, "Mcp-Session-Id")};
        response.attr("close")();
        return answer;
    } catch (py::error_already_set& error) {
        rethrow_with_prefix(error, kHttpError);
    } catch (const std::exception& error) {
        throw std::runtime_error(std::string(kHttpError) + error.what());
    }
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

Json HttpTransport::read_body(py::handle response, std::optional<int32_t> awaited_id) {
    if (!awaited_id) return Json::object();
    if (is_event_stream(header_of(response, "Content-Type"))) return read_event_stream(response, *awaited_id);
    std::string text = response.attr("read")().attr("decode")("utf-8").cast<std::string>();
    if (text.empty()) return Json::object();
    return Json::parse(text, nullptr, true, false);
}

// Reads events until the answer to the awaited request; the stream may carry the
// server's notifications and requests first. The rest of the stream is not read.
Json HttpTransport::read_event_stream(py::handle response, int32_t awaited_id) {
    EventStreamReader reader;
    py::object readline = response.attr("readline");
    for (;;) {
        std::string line = readline().cast<std::string>();
        if (line.empty()) {
            throw std::runtime_error("event stream ended without an answer to request " + std::to_string(awaited_id));
        }
        std::optional<std::string> data = reader.feed(line);
        if (!data) continue;
        Json message = Json::parse(*data, nullptr, true, false);
        switch (classify_incoming(message, awaited_id)) {
            case Incoming::AnswerToRequest:
                return message;
            case Incoming::ServerRequest:
                reply_to(message);
                break;
            case Incoming::Unrelated:
                break;
        }
    }
}

// The server waits for this reply before it goes on with the request it is
// answering, so it is sent at once, as a POST of its own.
void HttpTransport::reply_to(const Json& server_request) {
    // On failure the server gives up on its own request; our answer still follows on the stream.
    ignoring_failures([&] { post(reply_to_server_request(server_request), std::nullopt); });
}

void HttpTransport::remember_session(const Answer& initialize_answer) {
    if (initialize_answer.session_id) session_id_ = *initialize_answer.session_id;
    const Json& message = initialize_answer.message;
    if (!message.is_object()) return;
    auto result = message.find("result");
    if (result == message.end() || !result->is_object()) return;
    auto version = result->find("protocolVersion");
    if (version != result->end() && version->is_string()) protocol_version_ = version->get<std::string>();
}

}  // namespace tallwick
