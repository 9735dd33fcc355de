// tallwick-sandbox: confines itself (Landlock, seccomp), then becomes /bin/sh -c COMMAND.
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "sandbox/file_system_rules.hpp"
#include "sandbox/launcher_protocol.hpp"
#include "sandbox/network_filter.hpp"

namespace {

using namespace tallwick;

struct Request {
    const char* workspace = nullptr;
    const char* tmpdir = nullptr;
    bool network = true;
    const char* command = nullptr;
};

std::optional<Request> parse(int argc, char** argv) {
    Request request;
    for (int i = 1; i < argc; ++i) {
        std::string_view option(argv[i]);
        if (option == launcher::kEndOfOptions) {
            if (i + 2 != argc) return std::nullopt;
            request.command = argv[i + 1];
            return request;
        }
        if (option == launcher::kNoNetworkOption) {
            request.network = false;
        } else if (option == launcher::kWorkspaceOption && i + 1 < argc) {
            request.workspace = argv[++i];
        } else if (option == launcher::kTmpdirOption && i + 1 < argc) {
            request.tmpdir = argv[++i];
        } else {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// The command never runs: the engine reads the reason from the status pipe.
[[noreturn]] void refuse(const std::string& reason) {
    for (size_t done = 0; done < reason.size();) {
        ssize_t written = ::write(launcher::kStatusFd, reason.data() + done, reason.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) break;
        done += static_cast<size_t>(written);
    }
    ::_exit(launcher::kRefusedExitCode);
}

std::string failure(const char* what, const char* path, int error) {
    return std::string(what) + " " + path + ": " + std::strerror(error);
}

// Opened once and kept until exec, so the rule and the working directory
// name the same directory even if its path changes meanwhile.
int open_directory(const char* path) {
    int fd = ::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) refuse(failure("cannot open", path, errno));
    return fd;
}

void confine_files(const Request& request) {
    std::vector<int> writable;
    if (request.workspace) {
        int workspace = open_directory(request.workspace);
        if (::fchdir(workspace) != 0) refuse(failure("cannot enter", request.workspace, errno));
        writable.push_back(workspace);
    }
    if (request.tmpdir) {
        writable.push_back(open_directory(request.tmpdir));
        if (::setenv("TMPDIR", request.tmpdir, 1) != 0) refuse("cannot set TMPDIR");
    }
    if (std::optional<std::string> failed = confine_file_system(writable)) refuse(*failed);
    for (int fd : writable) ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    // The status pipe must not reach the command: its end of file tells the
    // engine that the command started.
    ::fcntl(launcher::kStatusFd, F_SETFD, FD_CLOEXEC);
    std::optional<Request> request = parse(argc, argv);
    if (!request) refuse("usage: tallwick-sandbox [--workspace DIR] [--tmpdir DIR] [--no-network] -- COMMAND");

    // Required for an unprivileged process to confine itself, and it keeps
    // set-user-id programs from gaining rights the sandbox would not see.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) refuse(std::string("no_new_privs: ") + std::strerror(errno));
    if (request->workspace || request->tmpdir) confine_files(*request);
    if (!request->network) {
        if (std::optional<std::string> failed = forbid_network()) refuse(*failed);
    }

    char shell_name[] = "sh";
    char dash_c[] = "-c";
    char* shell_argv[] = {shell_name, dash_c, const_cast<char*>(request->command), nullptr};
    ::execv("/bin/sh", shell_argv);
    // As when the engine cannot start /bin/sh itself.
    ::_exit(127);
}
