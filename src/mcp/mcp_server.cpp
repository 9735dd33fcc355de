// Connecting an engine to an MCP server: transport choice, handshake, tools registered and kept up to date.
#include "mcp/mcp_server.hpp"

#include <algorithm>
#include <stdexcept>

#include "core/host.hpp"
#include "engine/engine.hpp"
#include "mcp/http_transport.hpp"
#include "mcp/mcp_tool.hpp"
#include "mcp/stdio_transport.hpp"

namespace tallwick {
namespace {

std::unique_ptr<McpTransport> make_transport(McpServerOptions& options, std::shared_ptr<LearntCredentials> learnt) {
    if (!options.command.empty()) {
        return std::make_unique<StdioTransport>(
            ProcessLaunch{std::move(options.command), std::move(options.env), std::move(options.cwd)},
            std::move(options.processes), options.max_message_bytes, options.name);
    }
    return std::make_unique<HttpTransport>(std::move(options.url), std::move(options.headers), std::move(options.http),
                                           std::move(options.authorizer), std::move(learnt), options.max_message_bytes);
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The names of `tools` found in `taken`, each once, in listing order.
std::vector<std::string> clashing_names(const std::vector<std::shared_ptr<Tool>>& tools,
                                        const std::vector<std::string>& taken) {
    std::vector<std::string> clashing;
    for (const auto& tool : tools) {
        std::string name = tool->name();
        if (contains(taken, name) && !contains(clashing, name)) clashing.push_back(name);
    }
    return clashing;
}

std::string clash_text(const std::string& server, const std::vector<std::string>& names) {
    std::string quoted;
    for (const std::string& name : names) quoted += (quoted.empty() ? "" : ", ") + json_dump(Json(name));
    return "MCP server '" + server + "' lists tools whose names are already in use: " + quoted +
           "; add it with a tool_prefix to keep both";
}

}  // namespace

McpServer::McpServer(std::string name, std::shared_ptr<McpSession> session, std::string tool_prefix,
                     ToolFilter tool_filter, const ToolRegistry& registry)
    : name_(std::move(name)), session_(std::move(session)), tool_prefix_(std::move(tool_prefix)),
      tool_filter_(std::move(tool_filter)), registry_(registry) {}

// Every tool is read before any is handed out, so a malformed listing changes
// nothing; one the filter leaves out never clashes with another.
std::vector<std::shared_ptr<Tool>> McpServer::listed_tools() {
    std::vector<std::shared_ptr<Tool>> tools;
    for (const Json& listed : session_->list_tools()) {
        auto tool = std::make_shared<McpTool>(listed, name_, tool_prefix_, session_);
        if (tool_filter_ && !tool_filter_(tool->server_name(), tool->description())) continue;
        tools.push_back(std::move(tool));
    }
    return tools;
}

std::vector<std::string> McpServer::names_of_others() const {
    std::vector<std::string> names;
    for (const auto& tool : registry_.snapshot()) {
        if (std::find(tools_.begin(), tools_.end(), tool) == tools_.end()) names.push_back(tool->name());
    }
    return names;
}

// Calls meant for the application's own tools, or another server's, must
// never reach this server: a clash refuses the whole server.
void McpServer::load_tools() {
    std::vector<std::shared_ptr<Tool>> tools = listed_tools();
    std::vector<std::string> clashing = clashing_names(tools, names_of_others());
    if (!clashing.empty()) throw std::runtime_error(clash_text(name_, clashing));
    tools_ = std::move(tools);
}

// The old tools stay when the new listing fails: a call to one that is gone
// then fails with the server's own words. A name the server already had stays
// its own; a new one another tool took meanwhile is left out, since the
// server is running and cannot be refused as a whole any more.
bool McpServer::refresh() {
    if (session_->is_closed()) return false;
    try {
        session_->handle_arrived();
        if (!session_->take_tools_changed()) return false;
        std::vector<std::string> own;
        for (const auto& tool : tools_) own.push_back(tool->name());
        std::vector<std::string> taken = names_of_others();
        std::vector<std::shared_ptr<Tool>> tools = listed_tools();
        std::erase_if(tools, [&](const std::shared_ptr<Tool>& tool) {
            return contains(taken, tool->name()) && !contains(own, tool->name());
        });
        tools_ = std::move(tools);
        return true;
    } catch (...) {
        if (describe_failure(std::current_exception()).must_propagate) throw;
        return false;
    }
}

void add_mcp_server(ToolSets& sets, McpServerOptions options) {
    sets.ensure_open();
    if (sets.has(options.name)) {
        throw std::runtime_error("An MCP server named '" + options.name + "' is already added");
    }
    std::string name = options.name;
    // Over stdio only the tokens after a scheme word are known to be secrets;
    // over HTTP the headers given, and the tokens an authorizer hands out later.
    auto learnt = std::make_shared<LearntCredentials>();
    HeaderMask mask(options.headers, learnt);
    SessionSettings settings{name, options.timeout, std::move(options.elicitation), std::move(mask)};
    auto session = std::make_shared<McpSession>(make_transport(options, learnt), std::move(settings));
    auto server = std::make_shared<McpServer>(name, session, std::move(options.tool_prefix),
                                              std::move(options.tool_filter), sets.registry());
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
    sets.add(ToolSource::Mcp, server);
}

}  // namespace tallwick
