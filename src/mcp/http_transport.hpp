// An MCP server reached over streamable HTTP: one POST per message, through Python's urllib.request.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include <pybind11/pybind11.h>

#include "mcp/event_stream.hpp"
#include "mcp/mcp_transport.hpp"

namespace tallwick {

class HttpTransport : public McpTransport {
public:
    explicit HttpTransport(std::string url);
    ~HttpTransport() override;
    HttpTransport(const HttpTransport&) = delete;
    HttpTransport& operator=(const HttpTransport&) = delete;

    void start() override {}
    // A request's answer (a JSON body or an event stream) is kept for receive();
    // the body of anything else is left unread.
    void send(const Json& message) override;
    Json receive() override;
    void use_protocol_version(const std::string& version) override { protocol_version_ = version; }

private:
    pybind11::object post(const std::string& body);
    pybind11::dict headers() const;
    void take_answer(pybind11::handle response, const Json& request);
    void queue_json_body(pybind11::handle response, const Json& request);
    std::optional<Json> next_event_message();
    void close_stream() noexcept;

    std::string url_;
    std::string session_id_;        // handed out with the initialize answer; sent back on every later POST
    std::string protocol_version_;  // the version the server chose in its initialize answer
    std::deque<Json> received_;     // messages of a JSON answer not handed over yet
    pybind11::object stream_;       // the open event-stream answer, if any
    EventStreamReader stream_reader_;
    Json awaited_id_;               // the id of the last request sent, for the error when its answer never comes
};

}  // namespace tallwick
