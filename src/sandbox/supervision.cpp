// The launcher as the command's supervisor: a PID namespace's init, or a subreaper that kills what stays.
#include "sandbox/supervision.hpp"

#include <errno.h>
#include <fcntl.h>
#include <linux/prctl.h>
#include <linux/wait.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>

#include "sandbox/decimal.hpp"
#include "sandbox/launcher_protocol.hpp"
#include "sandbox/freestanding.hpp"
#include "sandbox/system_call.hpp"

namespace tallwick {
namespace {

using namespace freestanding;

constexpr char kChildrenList[] = "/proc/thread-self/children";
constexpr int kStandardOutput = 1;
constexpr int kStandardError = 2;

struct PollEntry {
    int fd;
    short events;
    short returned;
};
constexpr short kReadable = 0x001;  // POLLIN
constexpr short kInvalid = 0x020;   // POLLNVAL

struct Timespec {
    long seconds;
    long nanoseconds;
};

// The engine sees a command that was killed.
[[noreturn]] void exit_killed() {
    kernel::call(__NR_kill, kernel::call(__NR_getpid), SIGKILL);
    exit_with(137);
}

// A shell ended by its file size or processor limit is reported as a shell
// reports such a child, so the engine can tell which limit it was.
[[noreturn]] void exit_as(int status) {
    int signal = status & 0x7f;
    if (signal == 0) exit_with((status >> 8) & 0xff);
    if (signal == SIGXFSZ || signal == SIGXCPU) exit_with(128 + signal);
    exit_killed();
}

long fork_process() { return kernel::call(__NR_clone, SIGCHLD, 0, 0, 0, 0); }

long wait_for(long pid, int* status) {
    for (;;) {
        long result = kernel::call_with(__NR_wait4, pid, status, __WALL, nullptr);
        if (result != -EINTR) return result;
    }
}

void close_fd(int fd) { kernel::call(__NR_close, fd); }

long read_some(int fd, void* into, size_t want) {
    for (;;) {
        long got = kernel::call_with(__NR_read, fd, into, want);
        if (got != -EINTR) return got;
    }
}

void write_text(int fd, const char* text, size_t length) {
    while (length > 0) {
        long written = kernel::call_with(__NR_write, fd, text, length);
        if (written == -EINTR) continue;
        if (written <= 0) return;
        text += written;
        length -= static_cast<size_t>(written);
    }
}

// Until it execs, the shell-to-be still holds the status pipe: a command
// that cannot be limited never runs, and the engine learns why.
[[noreturn]] void refuse_in_shell(const Failure& failure) {
    Decimal error(static_cast<unsigned long>(failure.error));
    write_text(launcher::kStatusFd, error.text(), error.length());
    write_text(launcher::kStatusFd, " ", 1);
    write_text(launcher::kStatusFd, failure.what, length_of(failure.what));
    if (failure.subject != nullptr) {
        write_text(launcher::kStatusFd, " ", 1);
        write_text(launcher::kStatusFd, failure.subject, length_of(failure.subject));
    }
    exit_with(launcher::kRefusedExitCode);
}

[[noreturn]] void become_shell(const ShellCommand& shell) {
    // A session of its own has no controlling terminal: /dev/tty cannot be
    // opened and there is no terminal whose foreground group it could take.
    kernel::call(__NR_setsid);
    // Only standard input, output and error reach the command, whatever the
    // host left inheritable.
    if (Failure failure = enter_resource_limits(*shell.limits, shell.cgroups)) refuse_in_shell(failure);
    kernel::call(__NR_close_range, 3, ~0U, 0);
    char shell_name[] = "sh";
    char dash_c[] = "-c";
    char* argv[] = {shell_name, dash_c, const_cast<char*>(shell.command), nullptr};
    kernel::call_with(__NR_execve, "/bin/sh", argv, shell.environment);
    exit_with(127);
}

// The launcher keeps no copy of the command's output pipe, so its end of
// file comes when the command's processes are gone, and gives up the status
// descriptor, whose end of file tells the engine the command started.
void let_go_of_the_command_descriptors() {
    close_fd(kStandardOutput);
    close_fd(kStandardError);
    close_fd(launcher::kStatusFd);
}

enum class Event { ended, stop };

// Waits until the process behind `pidfd` ends or the engine asks to stop
// (it closes the control descriptor, or ends itself).
Event watch(int pidfd) {
    PollEntry entries[2] = {{pidfd, kReadable, 0}, {launcher::kControlFd, kReadable, 0}};
    for (;;) {
        long ready = kernel::call_with(__NR_ppoll, entries, 2, nullptr, nullptr, 0);
        if (ready == -EINTR) continue;
        if (kernel::failed(ready)) return Event::stop;
        if (entries[0].returned != 0) return Event::ended;
        if (entries[1].returned & kInvalid) {
            entries[1].fd = -1;  // started without one: nothing to watch there
        } else if (entries[1].returned != 0) {
            return Event::stop;
        }
    }
}

// The watched child's pidfd; without one (it cannot fail on a kernel with
// Landlock) the launcher can only wait for the child to end.
Event watch_child(long pid) {
    long pidfd = kernel::call(__NR_pidfd_open, pid, 0);
    if (kernel::failed(pidfd)) return Event::ended;
    Event event = watch(static_cast<int>(pidfd));
    close_fd(static_cast<int>(pidfd));
    return event;
}

// --- with a PID namespace -------------------------------------------------------------

// The shell is the namespace's first process: when it ends, the kernel ends
// every other process in the namespace, and reaps them before the shell's own
// end can be waited for. It dies with the launcher too, so that when the
// engine kills the launcher outright the namespace still ends. The launcher
// may have died before that took effect: then the pipe whose only writer it
// holds has hung up.
void die_with_the_launcher(int launcher_alive_fd) {
    kernel::call(__NR_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    PollEntry entry{launcher_alive_fd, kReadable, 0};
    Timespec now{0, 0};
    if (kernel::call_with(__NR_ppoll, &entry, 1, &now, nullptr, 0) != 0) exit_with(127);
}

[[noreturn]] void supervise_namespace(const ShellCommand& shell) {
    int alive[2];
    if (kernel::failed(kernel::call_with(__NR_pipe2, alive, O_CLOEXEC))) exit_with(127);
    long pid = fork_process();
    if (pid == 0) {
        close_fd(alive[1]);
        die_with_the_launcher(alive[0]);
        become_shell(shell);
    }
    if (kernel::failed(pid)) exit_with(127);
    close_fd(alive[0]);
    let_go_of_the_command_descriptors();

    Event event = watch_child(pid);
    if (event == Event::stop) kernel::call(__NR_kill, pid, SIGKILL);
    int status = 0;
    wait_for(pid, &status);
    if (event == Event::stop) exit_killed();
    exit_as(status);
}

// --- without one --------------------------------------------------------------------

// Kills every child, waits for one to end, and looks again: the children of
// a killed process are reparented to this subreaper and show up on the next
// look. Done when there is no child left to wait for.
void kill_descendants() {
    char listing[4096];
    for (;;) {
        long fd = kernel::call_with(__NR_openat, AT_FDCWD, kChildrenList, O_RDONLY | O_CLOEXEC, 0);
        long length = kernel::failed(fd) ? 0 : read_some(static_cast<int>(fd), listing, sizeof listing);
        if (!kernel::failed(fd)) close_fd(static_cast<int>(fd));
        // "pid pid ... ", every number followed by a space.
        long pid = 0;
        for (long i = 0; i < length; ++i) {
            char c = listing[i];
            if (c >= '0' && c <= '9') {
                pid = pid * 10 + (c - '0');
            } else if (pid != 0) {
                kernel::call(__NR_kill, pid, SIGKILL);
                pid = 0;
            }
        }
        // A number the listing did not end (a full buffer) is left for the next look.
        int ignored = 0;
        if (wait_for(-1, &ignored) == -ECHILD) return;
    }
}

[[noreturn]] void supervise_as_subreaper(const ShellCommand& shell) {
    kernel::call(__NR_prctl, PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    long pid = fork_process();
    if (pid == 0) become_shell(shell);
    if (kernel::failed(pid)) exit_with(127);
    let_go_of_the_command_descriptors();

    Event event = watch_child(pid);
    int status = 0;
    if (event == Event::ended) wait_for(pid, &status);
    kill_descendants();
    if (event == Event::stop) exit_killed();
    exit_as(status);
}

}  // namespace

bool can_follow_children() {
    long fd = kernel::call_with(__NR_openat, AT_FDCWD, kChildrenList, O_RDONLY | O_CLOEXEC, 0);
    if (kernel::failed(fd)) return false;
    close_fd(static_cast<int>(fd));
    return true;
}

void supervise(const ShellCommand& shell, bool pid_namespace) {
    if (pid_namespace) supervise_namespace(shell);
    supervise_as_subreaper(shell);
}

}  // namespace tallwick
