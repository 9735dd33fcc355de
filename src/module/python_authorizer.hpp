// The interpreter's side of an MCP server's authorization and tool filter: Python objects behind the native seams.
#pragma once

#include <memory>

#include <pybind11/pybind11.h>

#include "core/authorizer.hpp"
#include "mcp/mcp_server_options.hpp"

namespace tallwick {

// `auth` is a tallwick.OAuth, or any object with the same two methods:
// authorization_header(url) -> str | None and
// handle_challenge(url, status, www_authenticate) -> bool.
std::shared_ptr<Authorizer> python_authorizer(pybind11::object auth);

// None keeps every tool; a list of names keeps those; a callable
// (name, description) -> bool keeps the tools it says yes to.
ToolFilter python_tool_filter(pybind11::object filter);

}  // namespace tallwick
