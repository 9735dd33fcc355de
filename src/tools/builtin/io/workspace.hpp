// The workspace: every path the file tools open is resolved beneath it, and the check and the open are one step.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "tools/builtin/io/file_descriptor.hpp"

namespace tallwick {

// The error a lookup reports for a path that leads outside the workspace
// (the kernel's own code for an escape from RESOLVE_BENEATH).
inline constexpr int kOutsideWorkspace = EXDEV;

// An open descriptor, or the errno of the failure (kOutsideWorkspace for a
// path that leads outside).
struct OpenedFile {
    FileDescriptor fd;
    int error = 0;
};

// The directory that holds a file, open, and the file's name in it: the name
// is a single component and no symbolic link, so creating, renaming or
// opening it relative to `directory` stays where the lookup ended.
struct DirectoryEntry {
    FileDescriptor directory;
    std::string name;
    int error = 0;
};

// A directory the file tools may not leave. A relative path resolves against
// it; an absolute path must lie beneath its real path. `..` may not climb out
// of it, and a symbolic link anywhere on the way is followed only while it
// stays inside (an absolute link is taken as a path beneath the real path).
// Every lookup starts from a descriptor of the directory opened once, and
// each step moves relative to an open descriptor without following links
// itself, so swapping a directory for a link meanwhile cannot redirect it.
class Workspace {
public:
    // Throws std::invalid_argument when `directory` is not an existing directory.
    explicit Workspace(const std::filesystem::path& directory);

    // The real path of the directory.
    const std::string& root() const { return root_; }

    // Opens `path` with `flags` (and `mode` when creating).
    OpenedFile open(const std::string& path, int flags, mode_t mode = 0) const;

    // The status of what `path` names, links followed: 0, or the errno.
    int status(const std::string& path, struct stat& result) const;

    // Where the file `path` names lives; a final symbolic link is followed.
    // The file itself need not exist, the directory must.
    DirectoryEntry locate(const std::string& path) const;

    // Creates the directories leading to `path`'s last component that are
    // missing, each beneath the workspace. 0, or the errno of the failure.
    int make_parent_directories(const std::string& path) const;

private:
    std::string root_;
    FileDescriptor root_fd_;
};

// Opens `path` beneath the workspace, or as it stands when there is none.
OpenedFile open_file(const Workspace* workspace, const std::string& path, int flags, mode_t mode = 0);

// The tools' result for a path that leads outside the workspace.
std::string outside_workspace_error(const std::string& path);

}  // namespace tallwick
