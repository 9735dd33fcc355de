// The list of built-in tools: Read, Write, Edit, Bash, Grep, Glob, WebFetch, WebSearch.
#include "tools/builtin/builtin_tools.hpp"

#include "tools/builtin/shell/bash_tool.hpp"
#include "tools/builtin/files/edit_tool.hpp"
#include "tools/builtin/search/glob_tool.hpp"
#include "tools/builtin/search/grep_tool.hpp"
#include "tools/builtin/files/read_tool.hpp"
#include "tools/builtin/web/web_fetch_tool.hpp"
#include "tools/builtin/web/web_search_tool.hpp"
#include "tools/builtin/files/write_tool.hpp"

namespace tallwick {

std::vector<std::unique_ptr<ToolBase>> make_builtin_tools(const BuiltinToolOptions& options) {
    std::vector<std::unique_ptr<ToolBase>> tools;
    tools.push_back(std::make_unique<ReadTool>());
    tools.push_back(std::make_unique<WriteTool>());
    tools.push_back(std::make_unique<EditTool>());
    tools.push_back(std::make_unique<BashTool>(options));
    tools.push_back(std::make_unique<GrepTool>());
    tools.push_back(std::make_unique<GlobTool>());
    tools.push_back(std::make_unique<WebFetchTool>(options.network));
    tools.push_back(std::make_unique<WebSearchTool>(options.network));
    return tools;
}

}  // namespace tallwick
