// Confining the launcher's file-system changes to a few directories with Landlock.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tallwick {

// From now on this process and everything it starts may read and execute
// anywhere but create, write, rename and delete only beneath the directories
// `writable` names (open descriptors) and in the null-like devices; signals
// reach only processes inside the same confinement. nullopt on success, else
// why the kernel cannot enforce it.
std::optional<std::string> confine_file_system(const std::vector<int>& writable);

}  // namespace tallwick
