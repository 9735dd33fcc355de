// An MCP server run as a child process, spoken to with one JSON message per line on its stdin and stdout.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "mcp/mcp_transport.hpp"
#include "mcp/pipe_io.hpp"

namespace tallwick {

// How to start the server: its command line, environment entries laid over
// the inherited environment, and its working directory.
struct StdioLaunch {
    std::vector<std::string> command;
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<std::string> cwd;
};

class StdioTransport : public McpTransport {
public:
    explicit StdioTransport(StdioLaunch launch);
    // Terminates a started server; takes the interpreter lock itself.
    ~StdioTransport() override;
    StdioTransport(const StdioTransport&) = delete;
    StdioTransport& operator=(const StdioTransport&) = delete;

    void start() override;
    void send(const Json& message, const Deadline& deadline) override;
    Json receive(const Deadline& deadline) override;
    std::optional<Json> receive_ready() override;
    void close() noexcept override;

private:
    pybind11::object environment() const;
    void stop_process() noexcept;

    StdioLaunch launch_;
    pybind11::object process_;  // the subprocess.Popen object once started
    pid_t pid_ = 0;             // its process id, also the id of the session it leads
    int stdin_fd_ = -1;
    std::unique_ptr<PipeLineReader> stdout_;
    bool started_ = false;
    bool stopped_ = false;
};

}  // namespace tallwick
