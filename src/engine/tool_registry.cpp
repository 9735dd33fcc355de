// The tool registry: one table per source, searched and listed in their fixed orders.
#include "engine/tool_registry.hpp"

#include <algorithm>
#include <stdexcept>

namespace tallwick {
namespace {

// Holds the tools in one vector per source and answers by walking those vectors in one of two
// orders. find follows kLookupOrder and stops at the first match, so an earlier source hides the
// same name in a later one; the listings follow kListingOrder and show both. Nothing here locks,
// so callers must keep changes and walks apart.
constexpr std::array kLookupOrder{ToolSource::SubAgent, ToolSource::Builtin, ToolSource::Contrib, ToolSource::Mcp,
                                  ToolSource::Function};
constexpr std::array kListingOrder{ToolSource::Builtin, ToolSource::Contrib, ToolSource::Function,
                                   ToolSource::SubAgent, ToolSource::Mcp};

// The enum's value is the index into tables_, so a new source needs a larger array and a place in
// both orders.
size_t slot(ToolSource source) { return static_cast<size_t>(source); }

}  // namespace

void ToolRegistry::add(ToolSource source, std::shared_ptr<Tool> tool) {
    auto& table = tables_[slot(source)];
    // Checked before the table is touched, so a refused tool leaves the registry unchanged.
    if (source == ToolSource::Function && has(ToolSource::Mcp, tool->name())) {
        throw std::runtime_error("The name '" + tool->name() +
                                 "' belongs to an MCP tool, which would take the function tool's calls");
    }
    if (source != ToolSource::Mcp) {
        std::string name = tool->name();
        // Must come before the append, or the new tool would match its own name and be erased too.
        std::erase_if(table, [&](const std::shared_ptr<Tool>& existing) { return existing->name() == name; });
    }
    table.push_back(std::move(tool));
}

void ToolRegistry::replace(ToolSource source, const std::vector<std::shared_ptr<Tool>>& old_tools,
                           const std::vector<std::shared_ptr<Tool>>& tools, const std::shared_ptr<Tool>& next) {
    auto& table = tables_[slot(source)];
    // Compares pointers, not names, so another set's tool of the same name stays.
    auto is_old = [&](const std::shared_ptr<Tool>& tool) {
        return std::find(old_tools.begin(), old_tools.end(), tool) != old_tools.end();
    };
    auto place = std::find_if(table.begin(), table.end(), is_old);
    if (place == table.end() && next) place = std::find(table.begin(), table.end(), next);
    // Kept as an index because erasing invalidates iterators: with [a, b1, b2, c] and b1, b2 old,
    // position is 1, erasing leaves [a, c], and b3 goes in as [a, b3, c].
    auto position = place - table.begin();
    std::erase_if(table, is_old);
    // Nothing before the place is dropped, so it is still where it was.
    table.insert(table.begin() + position, tools.begin(), tools.end());
}

bool ToolRegistry::remove(ToolSource source, const std::string& name) {
    return std::erase_if(tables_[slot(source)], [&](const auto& tool) { return tool->name() == name; }) > 0;
}

bool ToolRegistry::has(ToolSource source, const std::string& name) const {
    const auto& table = tables_[slot(source)];
    return std::any_of(table.begin(), table.end(), [&](const auto& tool) { return tool->name() == name; });
}

// Found refers to the tool without owning it, so it must not outlive the tool's entry here. Among
// MCP tools of one name, the first added answers.
std::optional<ToolRegistry::Found> ToolRegistry::find(const std::string& name) const {
    for (ToolSource source : kLookupOrder) {
        for (const auto& tool : tables_[slot(source)]) {
            if (tool->name() == name) return Found{*tool, source};
        }
    }
    return std::nullopt;
}

std::vector<std::string> ToolRegistry::names() const {
    std::vector<std::string> names;
    for_each([&](Tool& tool) { names.push_back(tool.name()); });
    return names;
}

Json ToolRegistry::schemas(bool include_builtins) const {
    Json schemas = Json::array();
    for (ToolSource source : kListingOrder) {
        if (source == ToolSource::Builtin && !include_builtins) continue;
        for (const auto& tool : tables_[slot(source)]) schemas.push_back(tool->schema());
    }
    return schemas;
}

const std::vector<std::shared_ptr<Tool>>& ToolRegistry::of(ToolSource source) const { return tables_[slot(source)]; }

std::vector<std::shared_ptr<Tool>> ToolRegistry::snapshot() const {
    std::vector<std::shared_ptr<Tool>> tools;
    for (ToolSource source : kListingOrder) {
        const auto& table = tables_[slot(source)];
        tools.insert(tools.end(), table.begin(), table.end());
    }
    return tools;
}

// Walks the live tables, so `visit` must not add or remove tools; snapshot() suits that.
void ToolRegistry::for_each(const std::function<void(Tool&)>& visit) const {
    for (ToolSource source : kListingOrder) {
        for (const auto& tool : tables_[slot(source)]) visit(*tool);
    }
}

}  // namespace tallwick
