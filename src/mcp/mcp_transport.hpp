// The transport contract of an MCP session and the JSON-RPC framing every transport shares.
#pragma once

#include <cstdint>
#include <string>

#include <pybind11/pybind11.h>

#include "core/json.hpp"

namespace tallwick {

class McpTransport {
public:
    virtual ~McpTransport() = default;
    // Brings the transport up; a stdio transport spawns its server here.
    virtual void start() = 0;
    // Sends one request and returns the server's whole answer to it, not just its result.
    virtual Json request(const std::string& method, const Json& params, int32_t id) = 0;
    // Sends one notification. Failures are swallowed; only Ctrl-C and sys.exit() get through.
    virtual void notify(const std::string& method, const Json& params) = 0;
};

// Wire text: compact, keys sorted, the id a JSON integer, and `params` left out
// when it is null, an empty object or an empty array.
std::string request_text(const std::string& method, const Json& params, int32_t id);
std::string notification_text(const std::string& method, const Json& params);

// What a message from the server is to the request that is waiting for its answer.
// Servers may send notifications and requests of their own before they answer.
enum class Incoming { AnswerToRequest, ServerRequest, Unrelated };
Incoming classify_incoming(const Json& message, int32_t awaited_id);

// The wire text answering a request the server sent: an empty result to `ping`,
// "method not found" (-32601) to anything else, since this client offers no capabilities.
std::string reply_to_server_request(const Json& server_request);

// Rethrows a Python failure as a runtime error with `prefix` before its text.
// Ctrl-C and sys.exit() are rethrown unchanged so that they leave the step loop as they are.
[[noreturn]] void rethrow_with_prefix(pybind11::error_already_set& error, const std::string& prefix);

}  // namespace tallwick
