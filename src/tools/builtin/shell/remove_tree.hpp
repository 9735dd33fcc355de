// Removing a directory tree that a still-running, untrusted command may be changing.
#pragma once

#include <string>

namespace tallwick {

// Removes `name` in the directory `parent_fd` with everything beneath it.
// Every entry is removed relative to an open directory and no symbolic link
// is ever followed, so swapping a directory for a link meanwhile cannot
// redirect the removal outside the tree. Any depth works with a bounded
// number of open descriptors and no recursion; what cannot be removed stays.
void remove_tree_at(int parent_fd, const std::string& name);

}  // namespace tallwick
