// Running one shell command line and collecting its combined output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "tools/builtin/builtin_options.hpp"
#include "tools/builtin/shell/shell_sandbox.hpp"

namespace tallwick {

// Called at least every 100 ms while a command runs; it aborts the command by
// throwing, and the exception leaves run_shell_command after the command's
// process group has been killed and reaped.
using InterruptCheck = std::function<void()>;

// Hears each piece of the command's output as it is read, on the running thread.
using OutputObserver = std::function<void(std::string_view)>;

// The command's report, and whether the command failed: it exited non-zero,
// ran out of time, or could not be started.
struct ShellOutcome {
    std::string text;
    bool failed = false;
};

// Runs `/bin/sh -c command` and returns what it wrote to standard output and
// standard error, in arrival order, followed by "\n[Exit code: N]" for a
// non-zero exit or "\n[Timed out after Tms]" when `timeout_ms` (> 0) passed;
// "(no output)" when that is all empty. With a sandbox the command runs
// confined by it, or not at all: "Error: Sandbox unavailable: <reason>" when
// the sandbox cannot be set up. Output beyond `max_output_bytes` is not kept:
// its first and last halves are, joined by a line saying how many bytes were
// left out (before the markers). The command's environment is `environment`
// (NULL-terminated "NAME=value" entries), else the host's. Throws only what
// `check_interrupt` throws, or std::bad_alloc when that much output does not
// fit in memory. `on_output` hears every byte read, kept or not.
ShellOutcome run_shell_command(const std::string& command, int32_t timeout_ms,
                               const InterruptCheck& check_interrupt = {}, const ShellSandbox* sandbox = nullptr,
                               size_t max_output_bytes = kDefaultMaxOutputBytes, char* const* environment = nullptr,
                               const OutputObserver& on_output = {});

}  // namespace tallwick
