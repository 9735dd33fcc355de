// The MCP session: handshake, tool discovery and tool calls over one transport.
#pragma once

#include <memory>
#include <string>

#include "engine/tool_result.hpp"
#include "module/json_value.hpp"

namespace tallwick {

class McpClient {
public:
    // Never throws: every failure becomes "Error (MCP): ..." with the error flag.
    ToolResult call_tool(const std::string& name, const Json& arguments);
};

struct McpToolEntry {
    std::string server;
    std::string name;
    std::string description;
    std::shared_ptr<McpClient> client;
    Json input_schema;
};

}  // namespace tallwick
