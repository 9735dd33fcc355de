// Running one shell command line and collecting its combined output.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "tools/builtin/shell/shell_sandbox.hpp"

namespace tallwick {

// Called at least every 100 ms while a command runs; it aborts the command by
// throwing, and the exception leaves run_shell_command after the command's
// process group has been killed and reaped.
using InterruptCheck = std::function<void()>;

// Runs `/bin/sh -c command` and returns what it wrote to standard output and
// standard error, in arrival order, followed by "\n[Exit code: N]" for a
// non-zero exit or "\n[Timed out after Tms]" when `timeout_ms` (> 0) passed;
// "(no output)" when that is all empty. With a sandbox the command runs
// confined by it, or not at all: "Error: Sandbox unavailable: <reason>" when
// the sandbox cannot be set up. The command's environment is `environment`
// (NULL-terminated "NAME=value" entries), else the host's. Throws only what
// `check_interrupt` throws, or std::bad_alloc when the output outgrows memory.
std::string run_shell_command(const std::string& command, int32_t timeout_ms,
                              const InterruptCheck& check_interrupt = {}, const ShellSandbox* sandbox = nullptr,
                              char* const* environment = nullptr);

}  // namespace tallwick
