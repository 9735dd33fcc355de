// The list of built-in tools: Read, Write, Edit, Bash, Grep, Glob, WebFetch, WebSearch.
#include "tools/builtin/builtin_tools.hpp"

#include <algorithm>

#include "tools/builtin/shell/bash_tool.hpp"
#include "tools/builtin/files/edit_tool.hpp"
#include "tools/builtin/search/glob_tool.hpp"
#include "tools/builtin/search/grep_tool.hpp"
#include "tools/builtin/files/read_tool.hpp"
#include "tools/builtin/web/web_fetch_tool.hpp"
#include "tools/builtin/web/web_search_tool.hpp"
#include "tools/builtin/files/write_tool.hpp"
#include "tools/builtin/io/workspace.hpp"

namespace tallwick {

// Builds one instance of each built-in tool in a fixed order and hands ownership to the caller.
// The file and search tools share a single Workspace, which stays a null pointer when the options
// name none; Bash receives the whole options, the web tools just the network switch and the web
// access. The overload that takes names builds this full list first and then erases what was not
// asked for.
std::vector<std::unique_ptr<ToolBase>> make_builtin_tools(const BuiltinToolOptions& options) {
    // One directory descriptor for the engine's life anchors every lookup of
    // the file tools.
    std::shared_ptr<const Workspace> workspace;
    if (options.workspace) workspace = std::make_shared<const Workspace>(*options.workspace);
    std::vector<std::unique_ptr<ToolBase>> tools;
    tools.push_back(std::make_unique<ReadTool>(workspace));
    tools.push_back(std::make_unique<WriteTool>(workspace));
    tools.push_back(std::make_unique<EditTool>(workspace, options.max_edit_bytes));
    tools.push_back(std::make_unique<BashTool>(options));
    tools.push_back(std::make_unique<GrepTool>(options.respect_gitignore, workspace));
    tools.push_back(std::make_unique<GlobTool>(options.respect_gitignore, workspace));
    tools.push_back(std::make_unique<WebFetchTool>(options.network, options.web));
    tools.push_back(std::make_unique<WebSearchTool>(options.network, options.web));
    return tools;
}

std::vector<std::unique_ptr<ToolBase>> make_builtin_tools(const BuiltinToolOptions& options,
                                                          const std::vector<std::string>& names) {
    std::vector<std::unique_ptr<ToolBase>> tools = make_builtin_tools(options);
    // Erasing from the full list keeps its order whatever the order of `names`. A name given twice
    // still yields one tool, and an empty `names` leaves no tools.
    std::erase_if(tools, [&](const auto& tool) { return std::find(names.begin(), names.end(), tool->name()) == names.end(); });
    return tools;
}

}  // namespace tallwick
