// The MCP session: handshake, tool discovery and tool calls, with every answer matched to its request.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/json.hpp"
#include "mcp/mcp_transport.hpp"
#include "tools/tool.hpp"

namespace tallwick {

// Shared by every tool entry of its server; the last one to go takes the
// transport (and a stdio server's process) with it.
class McpSession {
public:
    explicit McpSession(std::unique_ptr<McpTransport> transport);

    // Starts the transport, runs the initialize handshake and confirms it. Throws on failure.
    void connect();
    // The whole answer to one tools/list request; an error answer throws.
    Json list_tools();
    // The text of the call's result, flagged as an error when the server marks
    // it with isError. A failed exchange or an error answer throws.
    ToolResult call_tool(const std::string& name, const Json& arguments);

private:
    // Sends a request and reads until its answer, handling whatever the server
    // sends meanwhile. Every request takes the next id, failed or not, so a
    // server numbers them 1, 2, 3, ...
    Json request(const std::string& method, const Json& params);
    // Notifications and replies expect no answer, so there is nobody to tell of
    // their failure; only Ctrl-C and sys.exit() get through.
    void send_without_answer(const Json& message);
    void answer_server_request(const Json& server_request);

    std::unique_ptr<McpTransport> transport_;
    int32_t next_id_ = 1;
    std::mutex in_use_;
};

}  // namespace tallwick
