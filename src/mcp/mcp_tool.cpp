// MCP tools: their schema from the server's listing, their calls through the shared session.
#include "mcp/mcp_tool.hpp"

namespace tallwick {
namespace {

Json default_input_schema() {
    // Stands in when a listing entry has no inputSchema: an object without properties, so the
    // model is still given a schema.
    return Json{{"type", "object"}, {"properties", Json::object()}, {"required", Json::array()}};
}

}  // namespace

// A prefix "db_" and a listed name "query" give name_ "db_query" and server_name_ "query"; a
// missing name or description becomes an empty string.
McpTool::McpTool(const Json& tool, std::string server, const std::string& prefix, std::shared_ptr<McpSession> session)
    : server_(std::move(server)), name_(prefix + tool.value("name", std::string())),
      server_name_(tool.value("name", std::string())), description_(tool.value("description", std::string())),
      session_(std::move(session)) {
    auto schema = tool.find("inputSchema");
    input_schema_ = schema == tool.end() ? default_input_schema() : *schema;
    auto annotations = tool.find("annotations");
    if (annotations != tool.end() && annotations->is_object()) {
        auto hint = annotations->find("readOnlyHint");
        // Only a JSON true counts; a missing hint leaves the tool marked as not read-only.
        read_only_ = hint != annotations->end() && *hint == true;
    }
}

Json McpTool::schema() const {
    return Json{{"name", name_}, {"description", description_}, {"input_schema", input_schema_}};
}

// The server knows nothing of the prefix, so the call goes out under its own name.
std::optional<ToolResult> McpTool::run(const ToolCall& call) { return session_->call_tool(server_name_, call.input); }

}  // namespace tallwick
