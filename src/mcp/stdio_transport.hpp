// An MCP server run as a child process, spoken to with one JSON message per line on its stdin and stdout.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/process.hpp"
#include "mcp/mcp_transport.hpp"
#include "mcp/pipe_io.hpp"

namespace tallwick {

class StdioTransport : public McpTransport {
public:
    // `starter` starts the server when the transport starts.
    StdioTransport(ProcessLaunch launch, std::shared_ptr<ProcessStarter> starter);
    // A started server stops with its process object.
    ~StdioTransport() override = default;
    StdioTransport(const StdioTransport&) = delete;
    StdioTransport& operator=(const StdioTransport&) = delete;

    void start() override;
    void send(const Json& message, const Deadline& deadline) override;
    Json receive(const Deadline& deadline) override;
    std::optional<Json> receive_ready() override;
    void close() noexcept override;

private:
    ProcessLaunch launch_;
    std::shared_ptr<ProcessStarter> starter_;
    std::unique_ptr<ChildProcess> process_;
    int stdin_fd_ = -1;
    std::unique_ptr<PipeLineReader> stdout_;
    bool started_ = false;
    bool stopped_ = false;
};

}  // namespace tallwick
