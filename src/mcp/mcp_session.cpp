// Connecting an engine to an MCP server.
#include "mcp/mcp_session.hpp"

#include <stdexcept>

namespace tallwick {

void add_mcp_server(Engine&, const std::string&, pybind11::object) {
    throw std::logic_error("add_mcp_server: not built yet");
}

}  // namespace tallwick
