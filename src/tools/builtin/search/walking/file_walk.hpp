// The recursive walk that yields the regular files under a root directory.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "tools/builtin/io/workspace.hpp"

namespace tallwick {

struct WalkedFile {
    std::string_view path;           // the root joined with the relative path
    std::string_view relative_path;  // the components below the root joined with "/"
    std::string_view name;           // the last component; ends where path ends, so data() is a C string
    int directory_fd;                // the open directory holding the file, for *at() calls
};

struct WalkOptions {
    // Leave out ".git" entries and whatever the ignore files of the tree and
    // of its repository exclude (see IgnoreStack).
    bool respect_ignore_files = false;
    // Visit each directory's entries in byte order of their names, so files
    // arrive in the order of their paths compared component by component.
    bool in_name_order = false;
    // When set, the root is opened beneath it (a relative root resolves
    // against it) and links that lead outside it are skipped.
    const Workspace* workspace = nullptr;
};

// Visits every regular file under `root`, symbolic links to regular files
// included, in directory-listing order unless asked for name order, until
// `visit` returns false. Hidden entries are walked like any other; links to
// directories are not followed; directories that cannot be opened for lack
// of permission, and entries that vanish during the walk, are skipped. Other
// file-system errors, and a root that is not a directory, throw
// std::filesystem::filesystem_error.
void walk_regular_files(const std::string& root, const std::function<bool(const WalkedFile&)>& visit,
                        WalkOptions options = {});

}  // namespace tallwick
