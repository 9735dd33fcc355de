// Connecting an engine to an MCP server and registering the server's tools.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

namespace tallwick {

class Engine;

void add_mcp_server(Engine& engine, const std::string& name, pybind11::object command_or_url);

}  // namespace tallwick
