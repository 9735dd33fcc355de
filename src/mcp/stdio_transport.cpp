// The stdio transport: a server process started through Python's subprocess module.
#include "mcp/stdio_transport.hpp"

#include <signal.h>
#include <stdexcept>

#include "mcp/transport_failure.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace tallwick {
namespace {

constexpr const char* kClosedStdout = "MCP server closed stdout (process may have crashed)";
constexpr size_t kRawExcerptBytes = 200;
constexpr double kExitGraceSeconds = 2.0;

Json parse_line(const std::string& line) {
    try {
        return Json::parse(line, nullptr, true, false);
    } catch (const Json::parse_error& error) {
        throw std::runtime_error(std::string("MCP invalid JSON response: ") + error.what() + " | raw: " +
                                 line.substr(0, kRawExcerptBytes));
    }
}

bool is_blank(const std::string& line) { return line.find_first_not_of(" \t\r\n") == std::string::npos; }

// Runs one step of shutting the server down; a failing step must not stop the next one.
template <typename Action>
bool quietly(Action action) noexcept {
    try {
        action();
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

StdioTransport::StdioTransport(std::vector<std::string> command) : command_(std::move(command)) {}

StdioTransport::~StdioTransport() {
    if (!process_) return;
    if (!Py_IsInitialized()) {
        // The interpreter is shutting down and its objects can no longer be
        // touched, but the server must not outlive its host: signal it directly.
        if (pid_ > 0) ::killpg(pid_, SIGTERM);
        process_.release();
        return;
    }
    py::gil_scoped_acquire lock;
    py::error_scope pending_error;  // an exception being raised around us stays as it is
    stop_process();
    process_ = py::object();
}

void StdioTransport::start() {
    if (started_) return;
    py::module_ subprocess = py::module_::import("subprocess");
    py::list argv;
    for (const std::string& argument : command_) argv.append(py::str(argument));
    try {
        // stderr goes to ours: a pipe that nobody reads would stall a chatty server.
        // A session of its own keeps Ctrl-C at the terminal from killing the server
        // along with the wait for its answer.
        process_ = subprocess.attr("Popen")(argv, "stdin"_a = subprocess.attr("PIPE"),
                                            "stdout"_a = subprocess.attr("PIPE"), "stderr"_a = py::none(),
                                            "text"_a = true, "encoding"_a = "utf-8", "start_new_session"_a = true);
    } catch (py::error_already_set& error) {
        rethrow_with_prefix(error, "Failed to start MCP server process: ");
    }
    pid_ = process_.attr("pid").cast<pid_t>();
    started_ = true;
}

void StdioTransport::send_line(const std::string& text) {
    py::str line(text + "\n");
    try {
        py::object input = process_.attr("stdin");
        input.attr("write")(line);
        input.attr("flush")();
    } catch (py::error_already_set& error) {
        rethrow_with_prefix(error, "MCP stdio write error: ");
    }
}

std::string StdioTransport::read_line() {
    try {
        return process_.attr("stdout").attr("readline")().cast<std::string>();
    } catch (py::error_already_set& error) {
        rethrow_with_prefix(error, "MCP stdio read error: ");
    }
}

void StdioTransport::send(const Json& message) { send_line(json_dump(message)); }

Json StdioTransport::receive() {
    for (;;) {
        std::string line = read_line();
        if (line.empty()) throw std::runtime_error(kClosedStdout);
        if (!is_blank(line)) return parse_line(line);
    }
}

// Ends the server's whole process group (wrappers such as package runners start
// the real server as their child), then reaps it so no zombie is left behind.
void StdioTransport::stop_process() noexcept {
    quietly([&] { process_.attr("stdin").attr("close")(); });
    py::object os;
    if (!quietly([&] { os = py::module_::import("os"); })) return;
    auto signal_group = [&](int signal_number, const char* fallback) {
        if (pid_ <= 0 || !quietly([&] { os.attr("killpg")(pid_, signal_number); })) {
            quietly([&] { process_.attr(fallback)(); });
        }
    };
    bool running = true;
    quietly([&] { running = process_.attr("poll")().is_none(); });
    if (running) {
        signal_group(SIGTERM, "terminate");
        if (!quietly([&] { process_.attr("wait")("timeout"_a = kExitGraceSeconds); })) {
            signal_group(SIGKILL, "kill");
            quietly([&] { process_.attr("wait")("timeout"_a = kExitGraceSeconds); });
        }
    }
    quietly([&] { process_.attr("stdout").attr("close")(); });
}

}  // namespace tallwick
