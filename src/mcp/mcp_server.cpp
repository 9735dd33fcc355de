// Connecting an engine to an MCP server: transport choice, handshake, tools registered and kept up to date.
#include "mcp/mcp_server.hpp"

#include <stdexcept>

#include "core/host.hpp"
#include "engine/engine.hpp"
#include "mcp/http_transport.hpp"
#include "mcp/mcp_tool.hpp"
#include "mcp/stdio_transport.hpp"

namespace tallwick {
namespace {

std::unique_ptr<McpTransport> make_transport(McpServerOptions& options) {
    if (!options.command.empty()) {
        return std::make_unique<StdioTransport>(
            ProcessLaunch{std::move(options.command), std::move(options.env), std::move(options.cwd)},
            std::move(options.processes));
    }
    return std::make_unique<HttpTransport>(std::move(options.url), std::move(options.headers), std::move(options.http));
}

}  // namespace

McpServer::McpServer(std::string name, std::shared_ptr<McpSession> session)
    : name_(std::move(name)), session_(std::move(session)) {}

// Every tool is read before any is handed out, so a malformed listing changes nothing.
std::vector<std::shared_ptr<Tool>> McpServer::listed_tools() {
    std::vector<std::shared_ptr<Tool>> tools;
    for (const Json& tool : session_->list_tools()) tools.push_back(std::make_shared<McpTool>(tool, name_, session_));
    return tools;
}

// The old tools stay when the new listing fails: a call to one that is gone
// then fails with the server's own words.
bool McpServer::refresh() {
    if (session_->is_closed()) return false;
    try {
        session_->handle_arrived();
        if (!session_->take_tools_changed()) return false;
        tools_ = listed_tools();
        return true;
    } catch (...) {
        if (describe_failure(std::current_exception()).must_propagate) throw;
        return false;
    }
}

void add_mcp_server(Engine& engine, McpServerOptions options) {
    if (engine.is_closed()) throw std::runtime_error("Engine is closed");
    if (engine.has_tool_set(options.name)) {
        throw std::runtime_error("An MCP server named '" + options.name + "' is already added");
    }
    std::string name = options.name;
    SessionSettings settings{name, options.timeout, std::move(options.elicitation)};
    auto session = std::make_shared<McpSession>(make_transport(options), std::move(settings));
    auto server = std::make_shared<McpServer>(name, session);
    try {
        session->connect();
        server->load_tools();
    } catch (...) {
        session->close();
        throw;
    }
    if (server->tools().empty() && !session->announces_tool_changes()) {
        session->close();
        return;
    }
    engine.add_tool_set(ToolSource::Mcp, server);
}

}  // namespace tallwick
