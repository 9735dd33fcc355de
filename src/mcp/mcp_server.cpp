// Connecting an engine to an MCP server: transport choice, handshake, and the server's tools registered.
#include "mcp/mcp_server.hpp"

#include <memory>
#include <vector>

#include "engine/engine.hpp"
#include "mcp/http_transport.hpp"
#include "mcp/mcp_session.hpp"
#include "mcp/mcp_tool.hpp"
#include "mcp/stdio_transport.hpp"

namespace py = pybind11;

namespace tallwick {
namespace {

// A list is a command to spawn; anything else names the server's URL.
std::unique_ptr<McpTransport> make_transport(py::handle command_or_url) {
    if (py::isinstance<py::list>(command_or_url)) {
        std::vector<std::string> command;
        for (py::handle argument : command_or_url) command.push_back(py::cast<std::string>(argument));
        return std::make_unique<StdioTransport>(std::move(command));
    }
    return std::make_unique<HttpTransport>(py::cast<std::string>(command_or_url));
}

// `result.tools` of a tools/list answer, if the answer has one.
const Json* listed_tools(const Json& answer) {
    if (!answer.is_object()) return nullptr;
    auto result = answer.find("result");
    if (result == answer.end() || !result->is_object()) return nullptr;
    auto tools = result->find("tools");
    return tools == result->end() ? nullptr : &*tools;
}

}  // namespace

void add_mcp_server(Engine& engine, const std::string& name, py::object command_or_url) {
    auto client = std::make_shared<McpSession>(make_transport(command_or_url));
    client->connect();
    Json answer = client->list_tools();

    // Every tool is read before any is registered, so a malformed listing leaves the engine as it was.
    std::vector<std::shared_ptr<McpTool>> tools;
    if (const Json* listed = listed_tools(answer)) {
        for (const Json& tool : *listed) tools.push_back(std::make_shared<McpTool>(tool, name, client));
    }
    for (auto& tool : tools) engine.tools.add(ToolSource::Mcp, std::move(tool));
}

}  // namespace tallwick
