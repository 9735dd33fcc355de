// What a subagent's sandboxed commands may read: its own allow-list narrowed by its parent's, never widened.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tallwick {

// Unset means everything but the secret places. Both set: the paths of
// either list that lie within (or are) a path of the other, so a subagent
// reads nothing its parent could not.
std::optional<std::vector<std::string>> narrowed_reads(const std::optional<std::vector<std::string>>& parent,
                                                       const std::optional<std::vector<std::string>>& own);

}  // namespace tallwick
