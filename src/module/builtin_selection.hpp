// Engine(tools=...): which built-in tools a new engine gets.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "tools/builtin/builtin_options.hpp"
#include "tools/tool_base.hpp"

namespace tallwick {

// True: every built-in tool; False: none; a list (or tuple) of names: those,
// in the built-in order. An unknown name raises ValueError listing the
// built-in tools; any other value raises TypeError.
std::vector<std::unique_ptr<ToolBase>> selected_builtin_tools(pybind11::handle tools,
                                                              const BuiltinToolOptions& options);
// The names of the built-in tools `tools` asks for, checked as above.
std::vector<std::string> selected_builtin_names(pybind11::handle tools);

}  // namespace tallwick
