// The stdio transport: a server process started through Python's subprocess module, its pipes read and written natively.
#include "mcp/stdio_transport.hpp"

#include <cerrno>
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

// The failure as Python words it ("BrokenPipeError: [Errno 32] Broken pipe"), like every other transport error.
[[noreturn]] void throw_write_error(int error_number) {
    errno = error_number;
    PyErr_SetFromErrno(PyExc_OSError);
    py::error_already_set error;
    rethrow_with_prefix(error, "MCP stdio write error: ");
}

}  // namespace

StdioTransport::StdioTransport(StdioLaunch launch) : launch_(std::move(launch)) {}

StdioTransport::~StdioTransport() {
    if (!process_) return;
    if (!Py_IsInitialized()) {
        // The interpreter is shutting down and its objects can no longer be
        // touched, but the server must not outlive its host: signal it directly.
        if (pid_ > 0 && !stopped_) ::killpg(pid_, SIGTERM);
        process_.release();
        return;
    }
    py::gil_scoped_acquire lock;
    py::error_scope pending_error;  // an exception being raised around us stays as it is
    stop_process();
    process_ = py::object();
}

py::object StdioTransport::environment() const {
    if (launch_.env.empty()) return py::none();
    py::dict environment = py::module_::import("os").attr("environ").attr("copy")();
    for (const auto& [name, value] : launch_.env) environment[py::str(name)] = py::str(value);
    return environment;
}

void StdioTransport::start() {
    if (started_) return;
    py::module_ subprocess = py::module_::import("subprocess");
    py::list argv;
    for (const std::string& argument : launch_.command) argv.append(py::str(argument));
    py::object cwd = launch_.cwd ? py::object(py::str(*launch_.cwd)) : py::object(py::none());
    try {
        // stderr goes to ours: a pipe that nobody reads would stall a chatty server.
        // A session of its own keeps Ctrl-C at the terminal from killing the server
        // along with the wait for its answer. The pipes are unbuffered: they are
        // read and written through their descriptors, never through Python.
        process_ = subprocess.attr("Popen")(argv, "stdin"_a = subprocess.attr("PIPE"),
                                            "stdout"_a = subprocess.attr("PIPE"), "stderr"_a = py::none(),
                                            "bufsize"_a = 0, "start_new_session"_a = true, "env"_a = environment(),
                                            "cwd"_a = cwd);
    } catch (py::error_already_set& error) {
        rethrow_with_prefix(error, "Failed to start MCP server process: ");
    }
    pid_ = process_.attr("pid").cast<pid_t>();
    stdin_fd_ = process_.attr("stdin").attr("fileno")().cast<int>();
    make_non_blocking(stdin_fd_);
    stdout_ = std::make_unique<PipeLineReader>(process_.attr("stdout").attr("fileno")().cast<int>());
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
    stop_process();
}

// Ends the server's whole process group (wrappers such as package runners start
// the real server as their child), then reaps it so no zombie is left behind.
void StdioTransport::stop_process() noexcept {
    if (stopped_) return;
    stopped_ = true;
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
