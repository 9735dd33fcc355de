// An MCP server reached over streamable HTTP: one POST per message, through Python's urllib.request.
#pragma once

#include <optional>
#include <string>

#include <pybind11/pybind11.h>

#include "mcp/mcp_transport.hpp"

namespace tallwick {

class HttpTransport : public McpTransport {
public:
    explicit HttpTransport(std::string url);

    void start() override {}
    Json request(const std::string& method, const Json& params, int32_t id) override;
    void notify(const std::string& method, const Json& params) override;

private:
    struct Answer {
        Json message;
        std::optional<std::string> session_id;
    };
    // POSTs one message. With an awaited id the answer to that request is read
    // (from a JSON body or an event stream); without one the body is left unread.
    Answer post(const std::string& body, std::optional<int32_t> awaited_id);
    pybind11::dict headers() const;
    Json read_body(pybind11::handle response, std::optional<int32_t> awaited_id);
    Json read_event_stream(pybind11::handle response, int32_t awaited_id);
    void reply_to(const Json& server_request);
    void remember_session(const Answer& initialize_answer);

    std::string url_;
    std::string session_id_;        // from the initialize answer; sent back on every later POST
    std::string protocol_version_;  // the version the server chose in its initialize answer
};

}  // namespace tallwick
