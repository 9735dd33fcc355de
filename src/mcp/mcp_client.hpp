// The MCP session: handshake, tool discovery and tool calls over one transport.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "mcp/mcp_transport.hpp"
#include "core/json.hpp"
#include "tools/tool.hpp"

namespace tallwick {

// Shared by every tool entry of its server; the last one to go takes the
// transport (and a stdio server's process) with it.
class McpClient {
public:
    explicit McpClient(std::unique_ptr<McpTransport> transport);

    // Starts the transport, runs the initialize handshake and confirms it. Throws on failure.
    void connect();
    // The whole answer to one tools/list request; an error answer throws.
    Json list_tools();
    // The text of the call's result, flagged as an error when the server marks
    // it with isError. A failed exchange or an error answer throws.
    ToolResult call_tool(const std::string& name, const Json& arguments);

private:
    // Every request takes the next id, failed or not, so a server numbers them 1, 2, 3, ...
    Json request(const std::string& method, const Json& params);

    std::unique_ptr<McpTransport> transport_;
    int32_t next_id_ = 1;
    std::mutex in_use_;
};


}  // namespace tallwick
