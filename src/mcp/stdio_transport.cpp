// The stdio transport: a server process started by the host, its pipes read and written natively.
#include "mcp/stdio_transport.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "core/host.hpp"
#include "core/json_depth.hpp"
#include "mcp/message_limit.hpp"
#include "mcp/transport_failure.hpp"

namespace tallwick {
namespace {

constexpr const char* kStdioError = "MCP stdio error: ";
constexpr const char* kClosedStdout = "MCP server closed stdout (process may have crashed)";
constexpr size_t kRawExcerptBytes = 200;
constexpr size_t kStrayLinesKept = 3;

// Only an array or object can be a message; the parser passes over a byte order mark, and so does this.
bool looks_like_json(const std::string& line) {
    size_t start = line.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
    start = line.find_first_not_of(" \t\r", start);
    return start != std::string::npos && (line[start] == '{' || line[start] == '[');
}

// The parsed message when `line` is one: a JSON object with a member of the
// protocol's, or a batch of them. Anything else is output of the server's own.
// Throws JsonTooDeep for a message nested too deep to be read.
std::optional<Json> json_rpc_message(const std::string& line) {
    if (!looks_like_json(line)) return std::nullopt;
    Json value = parse_outside_json(line, false);
    if (value.is_array()) {
        bool batch = !value.empty() && std::all_of(value.begin(), value.end(), [](const Json& item) { return item.is_object(); });
        return batch ? std::optional<Json>(std::move(value)) : std::nullopt;
    }
    if (!value.is_object()) return std::nullopt;
    for (const char* member : {"jsonrpc", "id", "method", "result", "error"}) {
        if (value.contains(member)) return value;
    }
    return std::nullopt;
}

// Runs `read`, wording a message refused for its size or depth as a failure of this transport.
template <typename Read>
auto refusing_unreadable(Read&& read) -> decltype(read()) {
    try {
        return read();
    } catch (const MessageTooLarge& refused) {
        throw std::runtime_error(kStdioError + std::string(refused.what()));
    } catch (const JsonTooDeep& refused) {
        throw std::runtime_error(kStdioError + std::string(refused.what()));
    }
}

bool is_blank(const std::string& line) { return line.find_first_not_of(" \t\r\n") == std::string::npos; }

// The first `kRawExcerptBytes` of a line, cut where a character ends, as text.
std::string excerpt(const std::string& line) {
    size_t end = std::min(line.size(), kRawExcerptBytes);
    if (end < line.size()) {
        while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) --end;
    }
    return decode_utf8(line.substr(0, end), Utf8Errors::Replace);
}

// The failure in the host's words ("BrokenPipeError: [Errno 32] Broken pipe"), like every other transport
// error, followed by `note`.
[[noreturn]] void throw_write_error(int error_number, const std::string& note) {
    throw std::runtime_error("MCP stdio write error: " + describe_system_error(error_number) + note);
}

// A server whose input is closed is usually ending: it is given this long to be reaped.
constexpr auto kExitNoticeWait = std::chrono::milliseconds(200);
constexpr auto kExitPollInterval = std::chrono::milliseconds(10);

std::string ending_text(int status) {
    if (status < 0) return "signal " + std::to_string(-status);
    return "status " + std::to_string(status);
}

}  // namespace

StdioTransport::StdioTransport(ProcessLaunch launch, std::shared_ptr<ProcessStarter> starter,
                               size_t max_message_bytes, std::string server_name)
    : launch_(std::move(launch)),
      starter_(std::move(starter)),
      max_message_bytes_(max_message_bytes),
      server_name_(std::move(server_name)) {}

void StdioTransport::start() {
    if (started_) return;
    try {
        process_ = starter_->start(launch_);
    } catch (...) {
        rethrow_with_prefix(std::current_exception(), kStartFailure);
    }
    stdin_fd_ = process_->input_descriptor();
    make_non_blocking(stdin_fd_);
    stdout_ = std::make_unique<PipeLineReader>(process_->output_descriptor(), max_message_bytes_);
    started_ = true;
}

void StdioTransport::send(const Json& message, const Deadline& deadline) {
    if (stopped_) throw std::runtime_error(kClosedStdout);
    try {
        write_all(stdin_fd_, json_dump(message) + "\n", deadline);
    } catch (const PipeWriteFailed& failure) {
        throw_write_error(failure.error, exit_note());
    }
}

Json StdioTransport::receive(const Deadline& deadline) {
    if (stopped_) throw std::runtime_error(kClosedStdout);
    return refusing_unreadable([&] {
        for (;;) {
            std::optional<std::string> line = stdout_->read_line(deadline);
            if (!line) throw std::runtime_error(closed_stdout_text());
            if (std::optional<Json> message = take(*line)) return std::move(*message);
        }
    });
}

std::optional<Json> StdioTransport::receive_ready() {
    if (stopped_) return std::nullopt;
    return refusing_unreadable([&]() -> std::optional<Json> {
        while (std::optional<std::string> line = stdout_->ready_line()) {
            if (std::optional<Json> message = take(*line)) return message;
        }
        return std::nullopt;
    });
}

// Servers print log lines and banners on stdout too; those are passed over,
// the last few kept to say what the server printed before it went away.
std::optional<Json> StdioTransport::take(const std::string& line) {
    if (is_blank(line)) return std::nullopt;
    if (std::optional<Json> message = json_rpc_message(line)) return message;
    stray_lines_.push_back(excerpt(line));
    if (stray_lines_.size() > kStrayLinesKept) stray_lines_.pop_front();
    return std::nullopt;
}

std::string StdioTransport::closed_stdout_text() const {
    std::string text = kClosedStdout;
    if (stray_lines_.empty()) return text;
    text += "; its last output that was not JSON-RPC:";
    for (const std::string& line : stray_lines_) text += "\n" + line;
    return text;
}

std::string StdioTransport::exit_note() {
    if (!process_) return "";
    std::optional<int> status = process_->exit_status();
    auto gives_up = std::chrono::steady_clock::now() + kExitNoticeWait;
    while (!status && std::chrono::steady_clock::now() < gives_up) {
        std::this_thread::sleep_for(kExitPollInterval);
        status = process_->exit_status();
    }
    if (!status) return "";
    return "; server '" + server_name_ + "' exited (" + ending_text(*status) + ")";
}

void StdioTransport::close() noexcept {
    if (!process_ || stopped_) return;
    stopped_ = true;
    process_->stop();
}

}  // namespace tallwick
