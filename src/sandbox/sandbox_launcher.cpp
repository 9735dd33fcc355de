// tallwick-sandbox: confines itself (Landlock, seccomp), then becomes /bin/sh -c COMMAND.
//
// It runs without a C library: a statically linked program that needs none
// starts in a fraction of the time the C library's start-up takes, and the
// launcher's start-up is all a sandboxed command pays on top of a plain one.
#include <errno.h>
#include <fcntl.h>
#include <linux/prctl.h>
#include <stddef.h>

#include "sandbox/failure.hpp"
#include "sandbox/file_system_rules.hpp"
#include "sandbox/launcher_protocol.hpp"
#include "sandbox/network_filter.hpp"
#include "sandbox/system_call.hpp"

namespace {

using namespace tallwick;

constexpr char kTmpdirVariable[] = "TMPDIR=";
constexpr size_t kTmpdirVariableLength = sizeof kTmpdirVariable - 1;

size_t length_of(const char* text) {
    size_t length = 0;
    while (text[length] != '\0') ++length;
    return length;
}

bool same(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) ++a, ++b;
    return *a == *b;
}

bool starts_with(const char* text, const char* prefix, size_t prefix_length) {
    for (size_t i = 0; i < prefix_length; ++i) {
        if (text[i] != prefix[i]) return false;
    }
    return true;
}

[[noreturn]] void exit_with(int code) {
    for (;;) kernel::call(__NR_exit_group, code);
}

void write_all(const char* bytes, size_t count) {
    while (count > 0) {
        long written = kernel::call_with(__NR_write, launcher::kStatusFd, bytes, count);
        if (written == -EINTR) continue;
        if (written <= 0) return;
        bytes += written;
        count -= static_cast<size_t>(written);
    }
}

// "<errno> <what>[ <subject>]" on the status pipe; the command never runs.
[[noreturn]] void refuse(const Failure& failure) {
    char number[16];
    size_t at = sizeof number;
    number[--at] = ' ';
    unsigned value = static_cast<unsigned>(failure.error);
    do {
        number[--at] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    write_all(number + at, sizeof number - at);
    write_all(failure.what, length_of(failure.what));
    if (failure.subject != nullptr) {
        write_all(" ", 1);
        write_all(failure.subject, length_of(failure.subject));
    }
    exit_with(launcher::kRefusedExitCode);
}

struct Request {
    const char* workspace = nullptr;
    const char* tmpdir = nullptr;
    bool network = true;
    const char* command = nullptr;
};

bool parse(int argc, char** argv, Request& request) {
    for (int i = 1; i < argc; ++i) {
        const char* option = argv[i];
        if (same(option, launcher::kEndOfOptions)) {
            request.command = argv[i + 1];
            return i + 2 == argc;
        }
        if (same(option, launcher::kNoNetworkOption)) {
            request.network = false;
        } else if (same(option, launcher::kWorkspaceOption) && i + 1 < argc) {
            request.workspace = argv[++i];
        } else if (same(option, launcher::kTmpdirOption) && i + 1 < argc) {
            request.tmpdir = argv[++i];
        } else {
            return false;
        }
    }
    return false;
}

// Opened once and kept until exec, so the rule and the working directory
// name the same directory even if its path changes meanwhile.
int open_directory(const char* path) {
    long fd = kernel::call_with(__NR_openat, AT_FDCWD, path, O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    if (kernel::failed(fd)) refuse({"cannot open", path, static_cast<int>(-fd)});
    return static_cast<int>(fd);
}

void confine_files(const Request& request) {
    int writable[2];
    int count = 0;
    if (request.workspace) {
        writable[count] = open_directory(request.workspace);
        long entered = kernel::call(__NR_fchdir, writable[count]);
        if (kernel::failed(entered)) refuse({"cannot enter", request.workspace, static_cast<int>(-entered)});
        ++count;
    }
    if (request.tmpdir) writable[count++] = open_directory(request.tmpdir);
    if (Failure failure = confine_file_system(writable, count)) refuse(failure);
    for (int i = 0; i < count; ++i) kernel::call(__NR_close, writable[i]);
}

[[noreturn]] void run(int argc, char** argv, char** environment) {
    // The status pipe must not reach the command: its end of file tells the
    // engine that the command started.
    kernel::call(__NR_fcntl, launcher::kStatusFd, F_SETFD, FD_CLOEXEC);
    Request request;
    if (!parse(argc, argv, request)) {
        refuse({"usage: tallwick-sandbox [--workspace DIR] [--tmpdir DIR] [--no-network] -- COMMAND"});
    }
    // Required for an unprivileged process to confine itself, and it keeps
    // set-user-id programs from gaining rights the sandbox would not see.
    long no_new_privs = kernel::call(__NR_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    if (kernel::failed(no_new_privs)) refuse({"cannot set no_new_privs", nullptr, static_cast<int>(-no_new_privs)});
    if (request.workspace || request.tmpdir) confine_files(request);
    if (!request.network) {
        if (Failure failure = forbid_network()) refuse(failure);
    }

    // The environment as it came, with TMPDIR naming the private directory.
    size_t count = 0;
    while (environment[count] != nullptr) ++count;
    auto** shell_environment = static_cast<char**>(__builtin_alloca((count + 2) * sizeof(char*)));
    size_t kept = 0;
    for (size_t i = 0; i < count; ++i) {
        bool replaced = request.tmpdir && starts_with(environment[i], kTmpdirVariable, kTmpdirVariableLength);
        if (!replaced) shell_environment[kept++] = environment[i];
    }
    if (request.tmpdir) {
        size_t length = length_of(request.tmpdir);
        auto* variable = static_cast<char*>(__builtin_alloca(kTmpdirVariableLength + length + 1));
        for (size_t i = 0; i < kTmpdirVariableLength; ++i) variable[i] = kTmpdirVariable[i];
        for (size_t i = 0; i <= length; ++i) variable[kTmpdirVariableLength + i] = request.tmpdir[i];
        shell_environment[kept++] = variable;
    }
    shell_environment[kept] = nullptr;

    char shell_name[] = "sh";
    char dash_c[] = "-c";
    char* shell_argv[] = {shell_name, dash_c, const_cast<char*>(request.command), nullptr};
    kernel::call_with(__NR_execve, "/bin/sh", shell_argv, shell_environment);
    // As when the engine cannot start /bin/sh itself.
    exit_with(127);
}

}  // namespace

// Called by _start with the initial stack: argc, argv..., NULL, envp..., NULL.
extern "C" [[noreturn]] __attribute__((used)) void launcher_start(long* stack) {
    int argc = static_cast<int>(stack[0]);
    char** argv = reinterpret_cast<char**>(stack + 1);
    run(argc, argv, argv + argc + 1);
}
