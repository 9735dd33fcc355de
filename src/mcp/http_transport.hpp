// An MCP server reached over streamable HTTP, through the host's HTTP client: POSTs out, event streams and JSON bodies in.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/authorizer.hpp"
#include "core/http_client.hpp"
#include "mcp/header_mask.hpp"
#include "mcp/http_event_stream.hpp"
#include "mcp/http_inbox.hpp"
#include "mcp/mcp_transport.hpp"
#include "mcp/message_limit.hpp"

namespace tallwick {

class HttpTransport : public McpTransport {
public:
    // `headers` go with every request, before the protocol's own; so does the
    // Authorization header of `authorizer`, when there is one, which is asked
    // again whenever the server refuses a request for its authorization
    // refusals; each such header is added to `learnt`, for the masks of texts.
    // A message (a body, an event's data) bigger than `max_message_bytes` is
    // passed over and fails the exchange that waits for it.
    HttpTransport(std::string url, HeaderList headers, std::shared_ptr<HttpClient> http,
                  std::shared_ptr<Authorizer> authorizer = nullptr,
                  std::shared_ptr<LearntCredentials> learnt = std::make_shared<LearntCredentials>(),
                  size_t max_message_bytes = kDefaultMaxMessageBytes);
    ~HttpTransport() override;
    HttpTransport(const HttpTransport&) = delete;
    HttpTransport& operator=(const HttpTransport&) = delete;

    void start() override {}
    // A request's answer (a JSON body or an event stream) comes through
    // receive(); the body of anything else is left unread.
    void send(const Json& message, const Deadline& deadline) override;
    Deadline::Clock::duration time_signing_in() const override { return signing_in_; }
    Json receive(const Deadline& deadline) override;
    std::optional<Json> receive_ready() override;
    void use_protocol_version(const std::string& version) override { protocol_version_ = version; }
    // Opens the server's own event stream, when it offers one.
    void on_initialized(const Deadline& deadline) override;
    // Stops every stream and ends the session with DELETE.
    void close() noexcept override;

private:
    // Runs an exchange with the server, wording its failures: a lapsed time
    // limit, an expired session, or "MCP HTTP error: ..." with header values masked.
    template <typename Exchange>
    auto guarded(const Deadline& deadline, bool carried_session, Exchange&& exchange) -> decltype(exchange());

    HeaderList protocol_headers(const char* accept) const;
    // Runs an exchange built from protocol_headers(), answering the server's
    // refusals through the authorizer; the time that takes goes to signing_in_.
    template <typename Exchange>
    auto authorized(Exchange&& exchange) -> decltype(exchange());
    HttpRequest request(HeaderList headers, std::optional<std::string> body = std::nullopt,
                        std::string method = "") const;
    void take_answer(std::unique_ptr<HttpResponse> response);
    void queue_json_body(HttpResponse& response);
    void open_server_stream(const Deadline& deadline);
    void stop_call_streams() noexcept;
    void stop_server_stream() noexcept;
    void end_session() noexcept;

    std::string url_;
    std::shared_ptr<HttpClient> http_;
    std::shared_ptr<Authorizer> authorizer_;
    HeaderList user_headers_;
    std::shared_ptr<LearntCredentials> learnt_;
    HeaderMask mask_;
    size_t max_message_bytes_;
    std::string session_id_;        // handed out with the initialize answer; sent back with every later request
    std::string protocol_version_;  // the version the server chose in its initialize answer
    std::shared_ptr<Inbox> inbox_;
    std::vector<std::shared_ptr<HttpEventStream>> call_streams_;
    std::shared_ptr<HttpEventStream> server_stream_;
    bool server_refuses_stream_ = false;  // it answered the GET with 405
    Json awaited_id_;                     // the id of the last request sent
    bool closed_ = false;
    Deadline::Clock::duration signing_in_{};  // how long the last send() waited for the authorizer
};

}  // namespace tallwick
