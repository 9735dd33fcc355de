// Preparing the launcher's arguments and status pipe, and reading its refusal afterwards.
#include "tools/builtin/shell/sandbox_launch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sandbox/launcher_protocol.hpp"
#include "tools/builtin/io/read_some.hpp"
#include "tools/builtin/shell/sandbox_status.hpp"

namespace tallwick {
namespace {

constexpr size_t kMaxReasonBytes = 4096;

}  // namespace

std::optional<SandboxLaunch> SandboxLaunch::prepare(const ShellSandbox& sandbox, const std::string& command,
                                                    std::string& failure) {
    // Non-blocking, so reading it can never wait on a launcher that is somehow
    // still alive; close-on-exec, so no command started from another thread
    // inherits it.
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        failure = std::string("cannot create the status pipe: ") + std::strerror(errno);
        return std::nullopt;
    }
    FileDescriptor read_end(ends[0]);
    FileDescriptor write_end(ends[1]);
    std::optional<PrivateTmpdir> tmpdir = sandbox.workspace ? PrivateTmpdir::create() : std::nullopt;
    if (sandbox.workspace && !tmpdir) {
        failure = std::string("cannot create a private temporary directory: ") + std::strerror(errno);
        return std::nullopt;
    }
    SandboxLaunch launch(std::move(read_end), std::move(write_end), std::move(tmpdir));
    launch.build_arguments(sandbox, command);
    return launch;
}

const std::string& SandboxLaunch::launcher() const { return sandbox_launcher_path(); }

void SandboxLaunch::build_arguments(const ShellSandbox& sandbox, const std::string& command) {
    arguments_.push_back(launcher::kExecutableName);
    if (sandbox.workspace) {
        arguments_.insert(arguments_.end(), {launcher::kWorkspaceOption, *sandbox.workspace});
        arguments_.insert(arguments_.end(), {launcher::kTmpdirOption, tmpdir_->path()});
    }
    if (!sandbox.network) arguments_.push_back(launcher::kNoNetworkOption);
    arguments_.insert(arguments_.end(), {launcher::kEndOfOptions, command});
}

char* const* SandboxLaunch::argv() {
    pointers_.clear();
    for (std::string& argument : arguments_) pointers_.push_back(argument.data());
    pointers_.push_back(nullptr);
    return pointers_.data();
}

std::optional<std::string> SandboxLaunch::refusal() const {
    std::string reason;
    char chunk[512];
    while (reason.size() < kMaxReasonBytes) {
        ssize_t got = read_some(status_read_.get(), chunk, sizeof chunk);
        if (got <= 0) break;
        reason.append(chunk, static_cast<size_t>(got));
    }
    if (reason.empty()) return std::nullopt;
    return reason;
}

}  // namespace tallwick
