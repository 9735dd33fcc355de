// Opening a file only when it is a regular one, without ever waiting on what stands in its place.
#pragma once

#include <cerrno>
#include <string>

#include "tools/builtin/io/workspace.hpp"

namespace tallwick {

// The error for a path that names something other than a regular file or a
// directory: the kernel's own code for opening a socket, a device without a
// driver, or a FIFO nobody reads.
inline constexpr int kNotRegularFile = ENXIO;

// Opens `path` with `flags` (beneath the workspace when there is one) when it
// is a regular file. A FIFO or a device would block the open or never end a
// read, so the path is looked at before it is opened (opening some devices
// acts on the device), and the open itself does not wait, in case something
// else was put there meanwhile. A directory fails with EISDIR, anything else
// that is no regular file with kNotRegularFile, a path that leads outside the
// workspace with kOutsideWorkspace.
OpenedFile open_regular_file(const Workspace* workspace, const std::string& path, int flags);

// Whether an open descriptor is a regular file: 0, EISDIR, kNotRegularFile,
// or the errno of a failing status query.
int regular_file_check(int fd);

// The tools' result for a path that names something other than a regular file.
std::string not_regular_file_error(const std::string& path);

}  // namespace tallwick
