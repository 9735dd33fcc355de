// What the engine and the sandbox launcher agree on: its file name, its options and its status descriptor.
#pragma once

namespace tallwick::launcher {

// Installed beside the extension module.
inline constexpr const char* kExecutableName = "tallwick-sandbox";

// tallwick-sandbox [--workspace DIR] [--tmpdir DIR] [--no-network] -- COMMAND
// With a workspace the command starts in it and may change files only there,
// in the temporary directory (which TMPDIR then names) and in the null-like
// devices; without one the file system is left alone.
inline constexpr const char* kWorkspaceOption = "--workspace";
inline constexpr const char* kTmpdirOption = "--tmpdir";
inline constexpr const char* kNoNetworkOption = "--no-network";
inline constexpr const char* kEndOfOptions = "--";

// The launcher finds the write end of a close-on-exec pipe here. Nothing
// arrives on it when the command starts; when the sandbox cannot be set up,
// the reason arrives instead, as "<errno> <description>" (errno 0 when the
// description says it all), and the command never runs.
inline constexpr int kStatusFd = 3;
// The launcher's exit status when it refused to run the command.
inline constexpr int kRefusedExitCode = 126;

}  // namespace tallwick::launcher
