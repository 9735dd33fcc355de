// The shell runner: read the command's pipe until it closes, enforce the deadline, report the exit.
#include "tools/builtin/shell/shell_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <variant>

#include "tools/builtin/io/file_descriptor.hpp"
#include "tools/builtin/io/output_buffer.hpp"
#include "tools/builtin/io/read_some.hpp"
#include "tools/builtin/shell/sandbox_launch.hpp"
#include "tools/builtin/shell/shell_process.hpp"

extern char** environ;

namespace tallwick {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kInterruptInterval{100};
// As much as a pipe holds by default, so one read usually empties it.
constexpr size_t kReadChunk = 64 * 1024;

enum class WaitOutcome { ready, timed_out, failed };

// Waits for descriptors to become readable while keeping the deadline and
// giving the interrupt check its turn at least every kInterruptInterval.
class CommandWatch {
public:
    CommandWatch(int32_t timeout_ms, const InterruptCheck& check_interrupt, Clock::time_point start = Clock::now())
        : check_interrupt_(check_interrupt), next_check_(start + kInterruptInterval) {
        if (timeout_ms > 0) deadline_ = start + milliseconds(timeout_ms);
    }

    WaitOutcome wait_readable(int fd) {
        for (;;) {
            Clock::time_point now = Clock::now();
            if (deadline_ && now >= *deadline_) return WaitOutcome::timed_out;
            if (check_interrupt_ && now >= next_check_) {
                check_interrupt_();
                next_check_ = now + kInterruptInterval;
            }
            pollfd entry{fd, POLLIN, 0};
            int ready = poll(&entry, 1, poll_timeout_ms(now));
            if (ready > 0) return WaitOutcome::ready;
            if (ready == 0) continue;
            if (errno != EINTR) return WaitOutcome::failed;
            // A signal landed on this thread: let the check see it at once.
            next_check_ = Clock::now();
        }
    }

private:
    // Until the deadline or the next interrupt check, whichever comes first,
    // rounded up so the wait never ends just short of it; -1 waits for ever.
    // Both lie at most a 32-bit count of milliseconds ahead.
    int poll_timeout_ms(Clock::time_point now) const {
        std::optional<Clock::time_point> until = deadline_;
        if (check_interrupt_) until = until ? std::min(*until, next_check_) : next_check_;
        if (!until) return -1;
        auto remaining = std::chrono::ceil<milliseconds>(*until - now).count();
        return static_cast<int>(std::max<decltype(remaining)>(remaining, 0));
    }

    const InterruptCheck& check_interrupt_;
    std::optional<Clock::time_point> deadline_;
    Clock::time_point next_check_;
};

std::string exit_code_marker(int code) { return "\n[Exit code: " + std::to_string(code) + "]"; }

std::string timed_out_marker(int32_t timeout_ms) {
    return "\n[Timed out after " + std::to_string(timeout_ms) + "ms]";
}

std::string finished(OutputBuffer& output) { return output.empty() ? "(no output)" : output.take(); }

// Fail closed: a command the sandbox cannot confine does not run at all.
std::string sandbox_unavailable(const std::string& reason) { return "Error: Sandbox unavailable: " + reason; }

// Appends everything the pipe delivers until every writer has closed it.
// Returns false when the deadline passed first.
bool read_until_closed(int fd, CommandWatch& watch, OutputBuffer& output, const OutputObserver& on_output) {
    auto chunk = std::make_unique_for_overwrite<char[]>(kReadChunk);
    for (;;) {
        WaitOutcome outcome = watch.wait_readable(fd);
        if (outcome == WaitOutcome::timed_out) return false;
        if (outcome == WaitOutcome::failed) return true;
        ssize_t count = read_some(fd, chunk.get(), kReadChunk);
        if (count <= 0) return true;
        output.append(chunk.get(), static_cast<size_t>(count));
        if (on_output) on_output(std::string_view(chunk.get(), static_cast<size_t>(count)));
    }
}

struct ShellExit {
    bool timed_out = false;
    // The wait status; none when it cannot be known (reaped elsewhere).
    std::optional<int> status;
};

// The output can close before the shell ends (`exec >&-; sleep 9`), so the
// deadline and the interrupt check keep applying while the shell finishes.
ShellExit wait_for_exit(ShellChild& child, CommandWatch& watch) {
    if (std::optional<int> status = child.try_reap()) return {false, status};
    FileDescriptor exit_fd(static_cast<int>(syscall(SYS_pidfd_open, child.pid(), 0)));
    if (exit_fd && watch.wait_readable(exit_fd.get()) == WaitOutcome::timed_out) return {true, std::nullopt};
    return {false, child.reap()};
}

// The markers follow the kept output, so a cut never takes them away.
ShellOutcome exit_report(OutputBuffer& output, std::optional<int> status) {
    if (status && WIFEXITED(*status) && WEXITSTATUS(*status) != 0) {
        return {output.take() + exit_code_marker(WEXITSTATUS(*status)), true};
    }
    return {finished(output), false};
}

ShellOutcome timed_out_report(OutputBuffer& output, ShellChild& child, int32_t timeout_ms) {
    child.kill_group();
    child.reap();
    return {output.take() + timed_out_marker(timeout_ms), true};
}

ShellOutcome not_run(std::string text) { return {std::move(text), true}; }

struct StartedShell {
    pid_t pid;
    FileDescriptor stop;  // a supervising launcher's control pipe
};

// Starts the shell, plain or through the sandbox launcher; an error result
// when it cannot be started.
std::variant<StartedShell, std::string> start_shell(const std::string& command, int output_fd,
                                                    SandboxLaunch* launch, char* const* environment) {
    if (launch == nullptr) {
        if (std::optional<pid_t> pid = spawn_shell(command, output_fd, environment)) return StartedShell{*pid, {}};
        return exit_code_marker(127);
    }
    std::optional<pid_t> pid = spawn_sandboxed_shell(*launch, output_fd, environment);
    if (!pid) return sandbox_unavailable("the sandbox launcher " + launch->launcher() + " cannot be started: " +
                                         std::strerror(errno));
    return StartedShell{*pid, launch->started()};
}

}  // namespace

ShellOutcome run_shell_command(const std::string& command, int32_t timeout_ms, const InterruptCheck& check_interrupt,
                               const ShellSandbox* sandbox, size_t max_output_bytes, char* const* environment,
                               const OutputObserver& on_output) {
    std::string failure;
    std::optional<SandboxLaunch> launch = sandbox ? SandboxLaunch::prepare(*sandbox, command, failure) : std::nullopt;
    if (sandbox && !launch) return not_run(sandbox_unavailable(failure));
    // Close-on-exec, so a command started meanwhile from another thread never
    // inherits this pipe and holds it open.
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return not_run("Error: pipe() failed");
    FileDescriptor read_end(ends[0]);
    FileDescriptor write_end(ends[1]);

    std::variant<StartedShell, std::string> started =
        start_shell(command, write_end.get(), launch ? &*launch : nullptr, environment ? environment : environ);
    // Only the child's copies stay, so end-of-file comes when the command's
    // whole tree has closed them.
    write_end.reset();
    if (auto* refused = std::get_if<std::string>(&started)) return not_run(*refused);
    auto& shell = std::get<StartedShell>(started);
    ShellChild child(shell.pid, std::move(shell.stop));

    CommandWatch watch(timeout_ms, check_interrupt);
    OutputBuffer output(max_output_bytes);
    bool closed = read_until_closed(read_end.get(), watch, output, on_output);
    read_end.reset();
    if (!closed) return timed_out_report(output, child, timeout_ms);

    ShellExit shell_exit = wait_for_exit(child, watch);
    if (shell_exit.timed_out) return timed_out_report(output, child, timeout_ms);
    if (launch) {
        if (std::optional<std::string> refusal = launch->refusal()) return not_run(sandbox_unavailable(*refusal));
        if (std::optional<std::string> passed = launch->passed_limit(shell_exit.status)) {
            return not_run(output.empty() ? *passed : *passed + "\n" + output.take());
        }
    }
    return exit_report(output, shell_exit.status);
}

}  // namespace tallwick
