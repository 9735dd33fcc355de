// One registry for the tools of every source, with the fixed orders of lookup and listing.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "tools/tool.hpp"

namespace tallwick {

enum class ToolSource { SubAgent, Builtin, Contrib, Mcp, Function };

class ToolRegistry {
public:
    // A name already present in the same source is replaced and moves to the
    // end; MCP tools are only ever appended. A function tool under the name of
    // an MCP tool is refused: MCP is looked up first and would take its calls.
    void add(ToolSource source, std::shared_ptr<Tool> tool);
    // Puts `tools` together where the first of `old_tools` stood and drops the
    // old ones; with none of those present, before `next` (at the end without it).
    void replace(ToolSource source, const std::vector<std::shared_ptr<Tool>>& old_tools,
                 const std::vector<std::shared_ptr<Tool>>& tools, const std::shared_ptr<Tool>& next);

    struct Found {
        Tool& tool;
        ToolSource source;
    };
    // Drops the tool of that name from the source's table; false when there is none.
    bool remove(ToolSource source, const std::string& name);
    bool has(ToolSource source, const std::string& name) const;
    // Looks the sources up in the order subagents, built-in, ToolBase, MCP, function.
    std::optional<Found> find(const std::string& name) const;

    // Both list built-in, ToolBase, function, subagent and then MCP tools.
    std::vector<std::string> names() const;
    Json schemas(bool include_builtins = true) const;

    const std::vector<std::shared_ptr<Tool>>& of(ToolSource source) const;
    // Every tool of every source, in listing order.
    void for_each(const std::function<void(Tool&)>& visit) const;
    // The same, shared, for use after the registry may have changed.
    std::vector<std::shared_ptr<Tool>> snapshot() const;

private:
    std::array<std::vector<std::shared_ptr<Tool>>, 5> tables_;
};

}  // namespace tallwick
