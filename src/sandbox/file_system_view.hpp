// What of the host's file system a confined command may see and which git folders of the workspace it may not set traps in.
#pragma once

#include "sandbox/freestanding.hpp"

namespace tallwick {

// Paths arrive as real, absolute paths without a trailing slash.
struct PathList {
    static constexpr int kCapacity = 256;
    const char* paths[kCapacity];
    int count = 0;

    bool add(const char* path) {
        if (count == kCapacity) return false;
        paths[count++] = path;
        return true;
    }
};

struct FileSystemView {
    // Places no access reaches: secrets of the user and of the application.
    PathList hidden;
    // Allow-list mode: only the system folders, the workspace, the private
    // temporary directory and `listed` can be read.
    bool only_listed = false;
    PathList listed;
    // Git folders inside the workspace whose config, hooks and info stay read-only.
    PathList git_directories;
};

// Whether `path` lies strictly beneath `ancestor` ("/" is beneath everything's ancestor "/").
inline bool strictly_beneath(const char* path, const char* ancestor) {
    using freestanding::length_of;
    size_t length = length_of(ancestor);
    if (length == 1 && ancestor[0] == '/') return path[0] == '/' && path[1] != '\0';
    return freestanding::starts_with(path, ancestor, length) && path[length] == '/';
}

}  // namespace tallwick
