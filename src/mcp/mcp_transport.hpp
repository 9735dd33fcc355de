// What the session needs from a way of reaching an MCP server: carry one message out, hand the next one in.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "core/json.hpp"
#include "core/deadline.hpp"

namespace tallwick {

// The server no longer knows the session it handed out: the session starts a new one.
struct SessionExpired : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Transports only move messages; matching answers to requests, answering the
// server's own requests and skipping notifications is the session's job.
// Waits that reach their deadline throw DeadlinePassed.
class McpTransport {
public:
    virtual ~McpTransport() = default;
    // Brings the transport up; a stdio transport spawns its server here.
    virtual void start() = 0;
    // Sends one message. Throws on failure.
    virtual void send(const Json& message, const Deadline& deadline) = 0;
    // How long the last send() waited for the user to sign in: the user's
    // time, not the server's, so it does not count against the deadline.
    virtual Deadline::Clock::duration time_signing_in() const { return Deadline::Clock::duration::zero(); }
    // The next message from the server, waiting for it. Throws when none can
    // come any more (the server went away, or an HTTP answer ended).
    virtual Json receive(const Deadline& deadline) = 0;
    // A message that has already arrived, without waiting; nullopt when there is none.
    virtual std::optional<Json> receive_ready() = 0;
    // The protocol version the server chose, for transports that state it with every message.
    virtual void use_protocol_version(const std::string& /*version*/) {}
    // The handshake is complete: a transport may now open what needs a session.
    virtual void on_initialized(const Deadline& /*deadline*/) {}
    // Stops the server or ends the session. A second call does nothing; never throws.
    virtual void close() noexcept = 0;
};

}  // namespace tallwick
