// The list of built-in tools: Read, Write, Edit, Bash, Grep, Glob, WebFetch, WebSearch.
#include "tools/builtin/builtin_tools.hpp"
#include "tools/builtin/bash_tool.hpp"

namespace tallwick {

std::vector<std::unique_ptr<ToolBase>> make_builtin_tools() {
    std::vector<std::unique_ptr<ToolBase>> tools;
    tools.push_back(std::make_unique<BashTool>());
    return tools;
}

}  // namespace tallwick
