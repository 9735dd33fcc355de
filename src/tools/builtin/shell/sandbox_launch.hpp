// Everything one sandboxed command needs around it: launcher arguments, status pipe, private TMPDIR.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/builtin/io/file_descriptor.hpp"
#include "tools/builtin/shell/command_cgroup.hpp"
#include "tools/builtin/shell/private_tmpdir.hpp"
#include "tools/builtin/shell/shell_sandbox.hpp"

namespace tallwick {

class SandboxLaunch {
public:
    // Creates the status pipe and, with a workspace, the private temporary
    // directory. nullopt with `failure` set when either cannot be made.
    static std::optional<SandboxLaunch> prepare(const ShellSandbox& sandbox, const std::string& command,
                                                std::string& failure);

    const std::string& launcher() const;
    // The launcher's argument vector; valid until this object changes or goes.
    char* const* argv();
    // The write end the launcher receives as its status descriptor.
    int status_write_fd() const { return status_write_.get(); }
    // The read end the launcher receives as its control descriptor, or -1
    // when it runs the command without supervision (no workspace).
    int control_read_fd() const { return control_read_.get(); }

    // Called once the launcher has been started: from then on only the
    // launcher holds the status pipe's write end, so the pipe ends when it
    // runs the command, and only the launcher its control pipe's read end.
    // Returns the control pipe's write end: closing it stops the command.
    FileDescriptor started();

    // After the launcher has ended or become the shell: why it refused to run
    // the command, or nullopt when the command ran.
    std::optional<std::string> refusal() const;

    // After the command ended with wait status `status`: the message naming
    // the limit it went past, or nullopt.
    std::optional<std::string> passed_limit(std::optional<int> status) const;

private:
    SandboxLaunch(FileDescriptor status_read, FileDescriptor status_write, std::optional<PrivateTmpdir> tmpdir)
        : status_read_(std::move(status_read)), status_write_(std::move(status_write)), tmpdir_(std::move(tmpdir)) {}
    void build_arguments(const ShellSandbox& sandbox, const std::string& command);
    void add_limit_arguments();
    void add_view_arguments(const ShellSandbox& sandbox);

    FileDescriptor status_read_;
    FileDescriptor status_write_;
    FileDescriptor control_read_;
    FileDescriptor control_write_;
    std::optional<PrivateTmpdir> tmpdir_;
    SandboxLimits limits_;
    std::optional<CommandCgroup> pids_cgroup_;
    std::optional<CommandCgroup> memory_cgroup_;
    std::vector<std::string> arguments_;
    std::vector<char*> pointers_;
};

}  // namespace tallwick
