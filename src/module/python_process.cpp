// ProcessStarter over subprocess.Popen: unbuffered pipes, a session of its own, the whole group stopped.
#include "module/python_process.hpp"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <pybind11/pybind11.h>

namespace py = pybind11;
using namespace pybind11::literals;

namespace tallwick {
namespace {

constexpr std::chrono::seconds kExitGrace{2};
constexpr std::chrono::milliseconds kGroupPollInterval{20};

// Runs one step of shutting the child down; a failing step must not stop the next one.
template <typename Action>
bool quietly(Action action) noexcept {
    try {
        action();
        return true;
    } catch (...) {
        return false;
    }
}

py::object environment(const ProcessLaunch& launch) {
    if (launch.env.empty()) return py::none();
    py::dict environment = py::module_::import("os").attr("environ").attr("copy")();
    for (const auto& [name, value] : launch.env) environment[py::str(name)] = py::str(value);
    return environment;
}

class PythonChildProcess final : public ChildProcess {
public:
    explicit PythonChildProcess(py::object process) : process_(std::move(process)) {}

    // Apart from the constructor, so that a child whose pipes cannot be had is still stopped.
    void take_pipes() {
        pid_ = process_.attr("pid").cast<pid_t>();
        input_ = process_.attr("stdin").attr("fileno")().cast<int>();
        output_ = process_.attr("stdout").attr("fileno")().cast<int>();
    }

    ~PythonChildProcess() override {
        if (!Py_IsInitialized()) {
            // The interpreter is shutting down and its objects can no longer be
            // touched, but the child must not outlive its host: signal it directly.
            if (pid_ > 0 && !stopped_) ::killpg(pid_, SIGTERM);
            process_.release();
            return;
        }
        py::gil_scoped_acquire lock;
        py::error_scope pending_error;  // an exception being raised around us stays as it is
        stop();
        process_ = py::object();
    }

    pid_t id() const override { return pid_; }
    int input_descriptor() const override { return input_; }
    int output_descriptor() const override { return output_; }

    std::optional<int> exit_status() noexcept override {
        std::optional<int> status;
        quietly([&] {
            py::gil_scoped_acquire lock;
            py::object code = process_.attr("poll")();  // Popen's returncode: -N for signal N
            if (!code.is_none()) status = code.cast<int>();
        });
        return status;
    }

    // The server may have exited (crashed) already and left processes of its
    // own in its group: the group is ended whether or not the server runs.
    void stop() noexcept override {
        if (stopped_) return;
        stopped_ = true;
        py::gil_scoped_acquire lock;
        quietly([&] { process_.attr("stdin").attr("close")(); });
        auto grace_ends = std::chrono::steady_clock::now() + kExitGrace;
        signal_group(SIGTERM, "terminate");
        if (!leader_ended_by(grace_ends) || !group_ended_by(grace_ends)) {
            signal_group(SIGKILL, "kill");
            leader_ended_by(std::chrono::steady_clock::now() + kExitGrace);
        }
        quietly([&] { process_.attr("stdout").attr("close")(); });
    }

private:
    using Clock = std::chrono::steady_clock;

    // Signals the whole group, or the server alone when its group cannot be signalled.
    void signal_group(int signal_number, const char* fallback) {
        if (pid_ > 0 && ::killpg(pid_, signal_number) == 0) return;
        quietly([&] { process_.attr(fallback)(); });
    }

    // Waits for the server and reaps it. Needs the interpreter lock.
    bool leader_ended_by(Clock::time_point deadline) {
        double seconds = std::chrono::duration<double>(deadline - Clock::now()).count();
        return quietly([&] { process_.attr("wait")("timeout"_a = std::max(seconds, 0.0)); });
    }

    // Waits for the rest of the group, once the server is reaped. A group
    // whose number another user's processes took is no longer ours to wait for.
    bool group_ended_by(Clock::time_point deadline) {
        if (pid_ <= 0) return true;
        py::gil_scoped_release unlocked;
        for (;;) {
            if (::killpg(pid_, 0) != 0) return true;
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(kGroupPollInterval);
        }
    }

    py::object process_;  // the subprocess.Popen object
    pid_t pid_ = 0;       // its process id, also the id of the session it leads
    int input_ = -1;
    int output_ = -1;
    bool stopped_ = false;
};

class PythonProcessStarter final : public ProcessStarter {
public:
    std::unique_ptr<ChildProcess> start(const ProcessLaunch& launch) override {
        py::gil_scoped_acquire lock;
        py::module_ subprocess = py::module_::import("subprocess");
        py::list argv;
        for (const std::string& argument : launch.command) argv.append(py::str(argument));
        py::object cwd = launch.cwd ? py::object(py::str(*launch.cwd)) : py::object(py::none());
        // stderr goes to ours: a pipe that nobody reads would stall a chatty server.
        // A session of its own keeps Ctrl-C at the terminal from killing the server
        // along with the wait for its answer. The pipes are unbuffered: they are
        // read and written through their descriptors, never through Python.
        py::object process = subprocess.attr("Popen")(argv, "stdin"_a = subprocess.attr("PIPE"),
                                                      "stdout"_a = subprocess.attr("PIPE"), "stderr"_a = py::none(),
                                                      "bufsize"_a = 0, "start_new_session"_a = true,
                                                      "env"_a = environment(launch), "cwd"_a = cwd);
        auto child = std::make_unique<PythonChildProcess>(std::move(process));
        child->take_pipes();
        return child;
    }
};

}  // namespace

std::shared_ptr<ProcessStarter> python_process_starter() { return std::make_shared<PythonProcessStarter>(); }

}  // namespace tallwick
