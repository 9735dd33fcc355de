// Everything add_mcp_server is told about one server, as plain values.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/http_client.hpp"
#include "core/process.hpp"
#include "mcp/elicitation.hpp"
#include "mcp/header_mask.hpp"

namespace tallwick {

struct McpServerOptions {
    std::string name;
    // A command to start over stdio, or else the URL of a streamable-HTTP endpoint.
    std::vector<std::string> command;
    std::string url;
    HeaderList env;                  // stdio: laid over the inherited environment
    std::optional<std::string> cwd;  // stdio: the server's working directory
    HeaderList headers;              // HTTP: sent with every request
    std::optional<double> timeout;   // seconds per request; none without a limit
    ElicitationHandler elicitation;
    // How the transport reaches the server: the host starts a command's
    // process and carries a URL's requests.
    std::shared_ptr<ProcessStarter> processes;
    std::shared_ptr<HttpClient> http;
};

}  // namespace tallwick
