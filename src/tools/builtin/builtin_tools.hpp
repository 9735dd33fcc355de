// The built-in tools, created in the order the model sees them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tools/builtin/builtin_options.hpp"
#include "tools/tool_base.hpp"

namespace tallwick {

std::vector<std::unique_ptr<ToolBase>> make_builtin_tools(const BuiltinToolOptions& options = {});
// Only those named in `names` (which must be built-in tools), still in the built-in order.
std::vector<std::unique_ptr<ToolBase>> make_builtin_tools(const BuiltinToolOptions& options,
                                                          const std::vector<std::string>& names);

}  // namespace tallwick
