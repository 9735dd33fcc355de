// An MCP server run as a child process, spoken to with one JSON message per line on its stdin and stdout.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include <pybind11/pybind11.h>

#include "mcp/mcp_transport.hpp"

namespace tallwick {

class StdioTransport : public McpTransport {
public:
    explicit StdioTransport(std::vector<std::string> command);
    // Terminates a started server; takes the interpreter lock itself.
    ~StdioTransport() override;
    StdioTransport(const StdioTransport&) = delete;
    StdioTransport& operator=(const StdioTransport&) = delete;

    void start() override;
    void send(const Json& message) override;
    Json receive() override;

private:
    void send_line(const std::string& text);
    std::string read_line();
    void stop_process() noexcept;

    std::vector<std::string> command_;
    pybind11::object process_;  // the subprocess.Popen object once started
    pid_t pid_ = 0;             // its process id, also the id of the session it leads
    bool started_ = false;
};

}  // namespace tallwick
