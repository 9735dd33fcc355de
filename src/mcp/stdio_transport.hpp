// An MCP server run as a child process, spoken to with one JSON message per line on its stdin and stdout.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "core/process.hpp"
#include "mcp/mcp_transport.hpp"
#include "mcp/pipe_io.hpp"

namespace tallwick {

// Begins the text of every failure to start a server.
inline constexpr const char* kStartFailure = "Failed to start MCP server process: ";

class StdioTransport : public McpTransport {
public:
    // `starter` starts the server when the transport starts; a line longer
    // than `max_message_bytes` is passed over and fails the read. Failures
    // name the server `server_name` when it has exited.
    StdioTransport(ProcessLaunch launch, std::shared_ptr<ProcessStarter> starter, size_t max_message_bytes,
                   std::string server_name);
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
    // The message `line` carries; nullopt for a line that is none, which is kept for closed_stdout_text().
    std::optional<Json> take(const std::string& line);
    std::string closed_stdout_text() const;
    // "; server 'NAME' exited (status N)" (or signal N) once the server has ended, else "".
    std::string exit_note();

    ProcessLaunch launch_;
    std::shared_ptr<ProcessStarter> starter_;
    size_t max_message_bytes_;
    std::string server_name_;
    std::unique_ptr<ChildProcess> process_;
    int stdin_fd_ = -1;
    std::unique_ptr<PipeLineReader> stdout_;
    bool started_ = false;
    bool stopped_ = false;
    std::deque<std::string> stray_lines_;  // the last lines that were not messages, cut short
};

}  // namespace tallwick
