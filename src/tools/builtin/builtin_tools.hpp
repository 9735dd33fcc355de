// The built-in tools, created in the order the model sees them.
#pragma once

#include <memory>
#include <vector>

#include "tools/builtin/builtin_options.hpp"
#include "tools/tool_base.hpp"

namespace tallwick {

std::vector<std::unique_ptr<ToolBase>> make_builtin_tools(const BuiltinToolOptions& options = {});

}  // namespace tallwick
