// The built-in tool "Bash": one shell command line per call.
#pragma once

#include <optional>

#include "tools/builtin/builtin_options.hpp"
#include "tools/builtin/shell/shell_runner.hpp"
#include "tools/builtin/shell/shell_sandbox.hpp"
#include "tools/tool_base.hpp"

namespace tallwick {

// Stateless: every call starts a fresh /bin/sh in the host's directory and
// environment, or, with a workspace, sandboxed in the workspace with the
// host's environment less what looks like a secret. The application's own
// variables are set over either. The command runs without the interpreter lock.
class BashTool : public ToolBase {
public:
    BashTool() = default;
    // A workspace confines the file system, network=false the network; either
    // one runs commands through the sandbox launcher.
    explicit BashTool(const BuiltinToolOptions& options);
    std::string name() const override;
    std::string description() const override;
    Json input_schema() const override;
    std::string call(const Json& input) override;
    // As `call`, telling the call's output sink what the command prints as it
    // comes, and marking a failed command (see ToolResult::failed).
    std::optional<ToolResult> run(const ToolCall& call) override;
    bool runs_without_interpreter() const override { return true; }

private:
    ShellOutcome run_command(const Json& input, const OutputObserver& on_output);

    std::optional<ShellSandbox> sandbox_;
    bool without_secrets_ = false;
    EnvironmentVariables variables_;
    bool own_environment_ = false;
    size_t max_output_bytes_ = kDefaultMaxOutputBytes;
};

}  // namespace tallwick
