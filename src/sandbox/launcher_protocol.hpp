// What the engine and the sandbox launcher agree on: its file name, its options and its descriptors.
#pragma once

namespace tallwick::launcher {

// Installed beside the extension module.
inline constexpr const char* kExecutableName = "tallwick-sandbox";

// tallwick-sandbox [--workspace DIR] [--tmpdir DIR] [--no-network] -- COMMAND
// With a workspace the command starts in it and may change files only there,
// in the temporary directory (which TMPDIR then names) and in the null-like
// devices, and runs confined from the host's processes, terminal, daemons
// and privileges, supervised until every process it started has ended;
// without one only the network option applies.
inline constexpr const char* kWorkspaceOption = "--workspace";
inline constexpr const char* kTmpdirOption = "--tmpdir";
inline constexpr const char* kNoNetworkOption = "--no-network";
inline constexpr const char* kEndOfOptions = "--";

// With a workspace, the command's limits (each a decimal number, 0 or absent
// for none): bytes of memory, processes at once, bytes of any one file,
// processor seconds of each process; and cgroups made for this command alone
// that it joins (their limits then stand in for the memory and process ones).
inline constexpr const char* kMemoryOption = "--memory";
inline constexpr const char* kProcessesOption = "--processes";
inline constexpr const char* kFileSizeOption = "--file-size";
inline constexpr const char* kCpuSecondsOption = "--cpu-seconds";
inline constexpr const char* kPidsCgroupOption = "--pids-cgroup";
inline constexpr const char* kMemoryCgroupOption = "--memory-cgroup";
// A command ended by its file size or processor limit: the launcher exits
// with 128 + SIGXFSZ or 128 + SIGXCPU, as the shell reports such an end.

// With a workspace: [--hide PATH]... places no access from the command
// reaches; [--only-listed [--read PATH]...] lets it read only the system
// folders, the workspace, its temporary directory and the paths read;
// [--git-dir DIR]... git folders inside the workspace whose config, hooks
// and info it may not change. Paths are real and absolute.
inline constexpr const char* kHideOption = "--hide";
inline constexpr const char* kOnlyListedOption = "--only-listed";
inline constexpr const char* kReadOption = "--read";
inline constexpr const char* kGitDirOption = "--git-dir";

// tallwick-sandbox --report [--no-network]
// Sets up nothing and runs nothing: writes one "name value" line per layer
// of confinement this kernel and process offer to standard output, and
// whether a confined command can run here.
inline constexpr const char* kReportOption = "--report";

// The launcher finds the write end of a close-on-exec pipe here. Nothing
// arrives on it when the command starts; when the sandbox cannot be set up,
// the reason arrives instead, as "<errno> <description>" (errno 0 when the
// description says it all), and the command never runs.
inline constexpr int kStatusFd = 3;
// With a workspace, the read end of a pipe whose write end the engine holds:
// when the engine closes it (a time-out, a cancel) or ends, the launcher
// kills the command and everything it started, then ends itself.
inline constexpr int kControlFd = 4;
// The launcher's exit status when it refused to run the command.
inline constexpr int kRefusedExitCode = 126;

}  // namespace tallwick::launcher
