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
    std::string_view name;           // the last component
    int directory_fd;                // the open directory holding the file, for *at() calls
};

// Visits every regular file under `root`, symbolic links to regular files
// included, in directory-listing order. Hidden entries are walked like any
// other; links to directories are not followed; directories that cannot be
// opened for lack of permission, and entries that vanish during the walk,
// are skipped. Other file-system errors, and a root that is not a
// directory, throw std::filesystem::filesystem_error. With a workspace the
// root is opened beneath it and links that lead outside it are skipped.
void walk_regular_files(const std::string& root, const std::function<void(const WalkedFile&)>& visit,
                        const Workspace* workspace = nullptr);

}  // namespace tallwick
