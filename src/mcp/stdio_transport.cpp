// The stdio transport: a server process started by the host, its pipes read and written natively.
#include "mcp/stdio_transport.hpp"

#include <stdexcept>

#include "core/host.hpp"
#include "mcp/transport_failure.hpp"

namespace tallwick {
namespace {

constexpr const char* kClosedStdout = "MCP server closed stdout (process may have crashed)";
constexpr size_t kRawExcerptBytes = 200;

Json parse_line(const std::string& line) {
    try {
        return Json::parse(line, nullptr, true, false);
    } catch (const Json::parse_error& error) {
        throw std::runtime_error(std::string("MCP invalid JSON response: ") + error.what() + " | raw: " +
                                 line.substr(0, kRawExcerptBytes));
    }
}

bool is_blank(const std::string& line) { return line.find_first_not_of(" \t\r\n") == std::string::npos; }

// The failure in the host's words ("BrokenPipeError: [Errno 32] Broken pipe"), like every other transport error.
[[noreturn]] void throw_write_error(int error_number) {
    throw std::runtime_error("MCP stdio write error: " + describe_system_error(error_number));
}

}  // namespace

StdioTransport::StdioTransport(ProcessLaunch launch, std::shared_ptr<ProcessStarter> starter)
    : launch_(std::move(launch)), starter_(std::move(starter)) {}

void StdioTransport::start() {
    if (started_) return;
    try {
        process_ = starter_->start(launch_);
    } catch (...) {
        rethrow_with_prefix(std::current_exception(), "Failed to start MCP server process: ");
    }
    stdin_fd_ = process_->input_descriptor();
    make_non_blocking(stdin_fd_);
    stdout_ = std::make_unique<PipeLineReader>(process_->output_descriptor());
    started_ = true;
}

void StdioTransport::send(const Json& message, const Deadline& deadline) {
    if (stopped_) throw std::runtime_error(kClosedStdout);
    try {
        write_all(stdin_fd_, json_dump(message) + "\n", deadline);
    } catch (const PipeWriteFailed& failure) {
        throw_write_error(failure.error);
    }
}

Json StdioTransport::receive(const Deadline& deadline) {
    if (stopped_) throw std::runtime_error(kClosedStdout);
    for (;;) {
        std::optional<std::string> line = stdout_->read_line(deadline);
        if (!line) throw std::runtime_error(kClosedStdout);
        if (!is_blank(*line)) return parse_line(*line);
    }
}

std::optional<Json> StdioTransport::receive_ready() {
    if (stopped_) return std::nullopt;
    while (std::optional<std::string> line = stdout_->ready_line()) {
        if (!is_blank(*line)) return parse_line(*line);
    }
    return std::nullopt;
}

void StdioTransport::close() noexcept {
    if (!process_ || stopped_) return;
    stopped_ = true;
    process_->stop();
}

}  // namespace tallwick
