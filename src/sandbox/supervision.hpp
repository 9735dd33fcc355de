// Running the command under the launcher's watch, so that every process it starts ends with it.
#pragma once

#include "sandbox/resource_limits.hpp"

namespace tallwick {

struct ShellCommand {
    const char* command;
    char** environment;
    const ResourceLimits* limits;
    CgroupEntries cgroups;
};

// Starts /bin/sh -c COMMAND in a session of its own (no controlling
// terminal) with only descriptors 0, 1 and 2, and watches it. When the shell
// ends, every process it started is killed (a setsid'd daemon included);
// when the engine closes the control descriptor, or goes away, the shell and
// all of them are killed at once. Exits as the shell did (its exit code, or
// killed; 128 + the signal when its file size or processor limit ended it),
// after the last of them is gone. The shell starts under `limits`.
//
// With `pid_namespace` (this process has just unshared one) the shell is
// the namespace's first process, and the kernel ends the rest when it ends. Without, this process becomes their subreaper
// and kills them itself, following its children as they are reparented to it.
[[noreturn]] void supervise(const ShellCommand& shell, bool pid_namespace);

// Whether this process can follow its children as supervise() must without
// a PID namespace.
bool can_follow_children();

}  // namespace tallwick
