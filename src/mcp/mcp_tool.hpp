// One tool of an MCP server, as its engine lists and calls it.
#pragma once

#include <memory>
#include <string>

#include "mcp/mcp_session.hpp"
#include "tools/tool.hpp"

namespace tallwick {

class McpTool final : public Tool {
public:
    // `tool` is one entry of the server's tools/list answer. The model knows it
    // as `prefix` followed by the server's name for it.
    McpTool(const Json& tool, std::string server, const std::string& prefix, std::shared_ptr<McpSession> session);

    std::string name() const override { return name_; }
    Json schema() const override;
    std::optional<ToolResult> run(const ToolCall& call) override;
    // As the server's annotations say (readOnlyHint).
    bool read_only() const override { return read_only_; }

    const std::string& server() const { return server_; }
    // The server's own name for the tool, before any prefix.
    const std::string& server_name() const { return server_name_; }
    const std::string& description() const { return description_; }

private:
    std::string server_;
    std::string name_;         // as the model sees it
    std::string server_name_;  // as the server knows it
    std::string description_;
    Json input_schema_;
    std::shared_ptr<McpSession> session_;
    bool read_only_ = false;
};

}  // namespace tallwick
