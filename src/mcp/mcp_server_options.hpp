// Everything add_mcp_server is told about one server, as plain values.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/authorizer.hpp"
#include "core/http_client.hpp"
#include "core/process.hpp"
#include "mcp/elicitation.hpp"
#include "mcp/header_mask.hpp"
#include "mcp/message_limit.hpp"

namespace tallwick {

// Whether to keep a tool the server lists, by its own name and description.
using ToolFilter = std::function<bool(const std::string& name, const std::string& description)>;

struct McpServerOptions {
    std::string name;
    // A command to start over stdio, or else the URL of a streamable-HTTP endpoint.
    std::vector<std::string> command;
    std::string url;
    HeaderList env;                  // stdio: laid over the inherited environment
    std::optional<std::string> cwd;  // stdio: the server's working directory
    HeaderList headers;              // HTTP: sent with every request
    std::shared_ptr<Authorizer> authorizer;  // HTTP: the Authorization header, and the answer to refusals
    std::optional<double> timeout;   // seconds per request; none without a limit
    size_t max_message_bytes = kDefaultMaxMessageBytes;  // a bigger message fails the exchange waiting for it
    ElicitationHandler elicitation;
    // Put before the name of each of the server's tools, as the model sees them.
    std::string tool_prefix;
    // Empty keeps every tool; a tool left out is neither offered nor callable.
    ToolFilter tool_filter;
    // How the transport reaches the server: the host starts a command's
    // process and carries a URL's requests.
    std::shared_ptr<ProcessStarter> processes;
    std::shared_ptr<HttpClient> http;
};

}  // namespace tallwick
