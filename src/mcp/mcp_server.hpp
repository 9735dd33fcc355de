// An MCP server as one of its engine's tool sets: connected, listed, relisted when it says its tools changed, closed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/tool_registry.hpp"
#include "engine/tool_sets.hpp"
#include "mcp/mcp_server_options.hpp"
#include "mcp/mcp_session.hpp"
#include "tools/tool_set.hpp"

namespace tallwick {

class McpServer final : public ToolSet {
public:
    // `registry` holds the engine's other tools, whose names the server's may not take; it outlives the server.
    McpServer(std::string name, std::shared_ptr<McpSession> session, std::string tool_prefix, ToolFilter tool_filter,
              const ToolRegistry& registry);

    std::string name() const override { return name_; }
    const std::vector<std::shared_ptr<Tool>>& tools() const override { return tools_; }
    // Lists the tools again when the server said they changed. A tool new to
    // the server whose name another tool of the engine has is left out.
    bool refresh() override;
    void close() override { session_->close(); }

    // Reads the server's first listing. Throws on failure, and when a name it
    // lists is the name of another tool of the engine.
    void load_tools();

private:
    // The tools the server lists that the filter keeps.
    std::vector<std::shared_ptr<Tool>> listed_tools();
    // The names of the engine's tools that are not this server's.
    std::vector<std::string> names_of_others() const;

    std::string name_;
    std::shared_ptr<McpSession> session_;
    std::string tool_prefix_;
    ToolFilter tool_filter_;  // empty: every tool is kept
    const ToolRegistry& registry_;
    std::vector<std::shared_ptr<Tool>> tools_;
};

// Connects to the server and registers its tools after the MCP tools of the
// agent (an engine or a subagent) whose tool sets `sets` are. A failure raises
// and leaves the agent as it was. A server that lists no tools and never
// announces changes is let go at once.
void add_mcp_server(ToolSets& sets, McpServerOptions options);

}  // namespace tallwick
