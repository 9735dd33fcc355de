// The MCP session: handshake, tool discovery and tool calls, with every answer matched to its request.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "mcp/elicitation.hpp"
#include "mcp/header_mask.hpp"
#include "mcp/mcp_transport.hpp"
#include "tools/tool.hpp"

namespace tallwick {

struct SessionSettings {
    std::string server_name;
    // Every request's time limit in seconds; none without one.
    std::optional<double> timeout;
    // Answers the server's elicitation requests; without one the capability is not declared.
    ElicitationHandler elicitation;
    // Applied to every text made from the server's answers: results and failures.
    HeaderMask mask;
};

// Shared by every tool entry of its server and by the server's tool set.
class McpSession {
public:
    McpSession(std::unique_ptr<McpTransport> transport, SessionSettings settings);

    // Each of these three throws failures with their texts masked.
    // Starts the transport, runs the initialize handshake and confirms it. Throws on failure.
    void connect();
    // The tools of every page of the server's listing, in order; an error answer throws.
    std::vector<Json> list_tools();
    // The text of the call's result, flagged as an error when the server marks
    // it with isError. A failed exchange or an error answer throws.
    ToolResult call_tool(const std::string& name, const Json& arguments);

    // Handles what the server sent meanwhile, without waiting for more.
    void handle_arrived();
    // Whether the server said its tools changed since the last call; clears the mark.
    bool take_tools_changed();
    // Whether the server announced that its tools may change.
    bool announces_tool_changes() const { return announces_tool_changes_; }

    // Stops the server or ends the session; calls fail from then on. A second call does nothing.
    void close() noexcept;
    bool is_closed() const { return closed_; }

private:
    // Runs `body`, masking the text of what it throws.
    template <typename Body>
    auto masked(Body&& body) -> decltype(body());
    // Needs the turn.
    void initialize();
    std::vector<Json> listing();
    std::unique_lock<std::mutex> take_turn();
    // exchange() in a turn of its own.
    Json request(const std::string& method, const Json& params);
    // Sends a request and reads until its answer, handling whatever the server
    // sends meanwhile. Every request takes the next id, failed or not, so a
    // server numbers them 1, 2, 3, ... A lapsed time limit throws "Timed out after N s",
    // a cancelled step Cancelled.
    // Needs the turn.
    Json exchange(const std::string& method, const Json& params);
    void send_request(const Json& message, const Deadline& deadline);
    Json await_answer(int32_t id, Deadline deadline);
    // Handles one message that answers nothing this session is waiting for.
    // Returns how long an elicitation handler took, which the waiting request is granted on top.
    Deadline::Clock::duration handle_unrequested(const Json& message);
    Deadline::Clock::duration answer_server_request(const Json& server_request);
    Json reply_to_elicitation(const Json& server_request);
    // Tells the server to stop working on a request nobody waits for any more.
    void cancel(int32_t id, const std::string& reason);
    // Notifications and replies expect no answer, so there is nobody to tell of
    // their failure; only Ctrl-C and sys.exit() get through.
    void send_without_answer(const Json& message);
    void require_open() const;
    std::string timed_out_text() const;

    std::unique_ptr<McpTransport> transport_;
    SessionSettings settings_;
    int32_t next_id_ = 1;
    bool tools_changed_ = false;
    bool announces_tool_changes_ = false;
    bool closed_ = false;
    std::mutex in_use_;
};

}  // namespace tallwick
