// What the session needs from a way of reaching an MCP server: carry one message out, hand the next one in.
#pragma once

#include <string>

#include "core/json.hpp"

namespace tallwick {

// Transports only move messages; matching answers to requests, answering the
// server's own requests and skipping notifications is the session's job.
class McpTransport {
public:
    virtual ~McpTransport() = default;
    // Brings the transport up; a stdio transport spawns its server here.
    virtual void start() = 0;
    // Sends one message. Throws on failure.
    virtual void send(const Json& message) = 0;
    // The next message from the server, waiting for it. Throws when none can
    // come any more (the server went away, or an HTTP answer ended).
    virtual Json receive() = 0;
    // The protocol version the server chose, for transports that state it with every message.
    virtual void use_protocol_version(const std::string& /*version*/) {}
};

}  // namespace tallwick
