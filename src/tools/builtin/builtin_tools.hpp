// The built-in tools, created in the order the model sees them.
#pragma once

#include <memory>
#include <vector>

#include "tools/tool_base.hpp"

namespace tallwick {

std::vector<std::unique_ptr<ToolBase>> make_builtin_tools();

}  // namespace tallwick
