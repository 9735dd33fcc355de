// Bash: reads the command and its time-out, and hands them to the shell runner.
#include "tools/builtin/shell/bash_tool.hpp"

#include "core/cancellation.hpp"
#include "core/host.hpp"
#include "tools/builtin/io/input_fields.hpp"
#include "tools/builtin/shell/shell_runner.hpp"

namespace tallwick {
namespace {

// Settles confinement and environment once, at construction, and applies them to each command.
// Both entry points go through `run_command`, which reads the input, picks the environment and
// blocks in the shell runner until it has an outcome. `call` keeps only the text of that outcome,
// while `run` also passes output on as it comes and reports failure.
constexpr int32_t kDefaultTimeoutMs = 120000;

}  // namespace

// Secrets are filtered only with a workspace; `network` false alone leaves the host's variables
// whole. A `bash_env` that is present but empty still turns `own_environment_` on.
BashTool::BashTool(const BuiltinToolOptions& options)
    : max_output_bytes_(options.max_output_bytes),
      without_secrets_(options.workspace.has_value()),
      variables_(options.bash_env.value_or(EnvironmentVariables{})),
      own_environment_(options.workspace || options.bash_env) {
    // With no workspace and the network allowed, `sandbox_` stays empty, and the limits, reads and
    // git options below are not taken over.
    if (!options.workspace && options.network) return;
    ShellSandbox sandbox;
    if (options.workspace) sandbox.workspace = options.workspace->string();
    sandbox.network = options.network;
    sandbox.limits = options.sandbox_limits;
    sandbox.reads = options.sandbox_reads;
    sandbox.git_writes = options.sandbox_git_writes;
    sandbox_ = std::move(sandbox);
}

std::string BashTool::name() const { return "Bash"; }

std::string BashTool::description() const {
    return "Executes a shell command and returns combined stdout+stderr.\n"
           "Windows: runs via PowerShell (temporary .ps1) \xE2\x80\x94 supports Unix aliases like ls/cat, UTF-8 "
           "output.\n"
           "Unix: runs via /bin/sh -c (select-based timeout, SIGKILL termination).";
}

// The default comes from `kDefaultTimeoutMs`, but the description spells out 120000 by hand, so
// the two must change together.
Json BashTool::input_schema() const {
    return Json{
        {"type", "object"},
        {"properties",
         {{"command", {{"type", "string"}, {"description", "Shell command to execute"}}},
          {"description", {{"type", "string"}, {"description", "Command description (optional, ignored)"}}},
          {"timeout",
           {{"type", "integer"},
            {"description", "Timeout in milliseconds. Default: 120000 (2 min). 0 means unlimited."},
            {"default", kDefaultTimeoutMs}}},
          {"run_in_background",
           {{"type", "boolean"},
            {"description", "Run in background \xE2\x80\x94 not currently supported (ignored)"}}}}},
        {"required", {"command"}}};
}

std::string BashTool::call(const Json& input) { return run_command(input, {}).text; }

std::optional<ToolResult> BashTool::run(const ToolCall& tool_call) {
    OutputObserver on_output;
    // Without a sink the observer stays empty, just as `call` passes it. The lambda holds the id
    // by reference, which works because `tool_call` outlives the blocking run below.
    if (ToolOutputSink* sink = tool_call.output) {
        on_output = [sink, &id = tool_call.id](std::string_view text) { sink->output(id, text); };
    }
    ShellOutcome outcome = run_command(tool_call.input, on_output);
    return ToolResult{std::move(outcome.text), false, outcome.failed};
}

// `description` and `run_in_background` are accepted but never read.
ShellOutcome BashTool::run_command(const Json& input, const OutputObserver& on_output) {
    std::string command = required_string(input, "command");
    int32_t timeout_ms = optional_int32(input, "timeout", kDefaultTimeoutMs);
    auto interrupt = [] {
        check_host_signals();
        throw_if_cancelled();
    };
    const ShellSandbox* sandbox = sandbox_ ? &*sandbox_ : nullptr;
    if (!own_environment_) {
        return run_shell_command(command, timeout_ms, interrupt, sandbox, max_output_bytes_, nullptr, on_output);
    }
    // Read afresh each call: the host may change its environment meanwhile.
    std::vector<std::string> environment = command_environment(without_secrets_, variables_);
    // These pointers lead into the strings of `environment`, so both vectors must stay alive and
    // unchanged until the runner returns.
    std::vector<char*> pointers = environment_pointers(environment);
    return run_shell_command(command, timeout_ms, interrupt, sandbox, max_output_bytes_, pointers.data(), on_output);
}

}  // namespace tallwick
