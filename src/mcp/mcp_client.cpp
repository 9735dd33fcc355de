// The MCP session.
#include "mcp/mcp_client.hpp"

namespace tallwick {

ToolResult McpClient::call_tool(const std::string&, const Json&) {
    return {"Error (MCP): not connected", true};
}

}  // namespace tallwick
