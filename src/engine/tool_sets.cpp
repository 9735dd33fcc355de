// Tool sets: their tools kept in the owner's registry as the sets change, and closing them.
#include "engine/tool_sets.hpp"

#include <algorithm>
#include <stdexcept>

namespace tallwick {

// Keeps the tool sets in the order they were added and mirrors their tools into the owner's
// registry. add registers a set's tools, and refresh swaps them in place when the set reports a
// change. close ends the sets but takes no tools out of the registry.
void ToolSets::ensure_open() const {
    if (closed_) throw std::runtime_error(closed_message_);
}

void ToolSets::add(ToolSource source, std::shared_ptr<ToolSet> set) {
    ensure_open();
    if (has(set->name())) throw std::runtime_error("A tool set named '" + set->name() + "' is already present");
    for (const auto& tool : set->tools()) registry_.add(source, tool);
    sets_.push_back({source, std::move(set)});
}

bool ToolSets::has(const std::string& name) const {
    return std::any_of(sets_.begin(), sets_.end(), [&](const auto& entry) { return entry.set->name() == name; });
}

void ToolSets::refresh() {
    for (size_t index = 0; index < sets_.size(); ++index) {
        auto& [source, set] = sets_[index];
        // Copied before the set refreshes, because replace finds the entries to drop by these old
        // pointers.
        std::vector<std::shared_ptr<Tool>> before = set->tools();
        if (set->refresh()) registry_.replace(source, before, set->tools(), first_tool_after(index));
    }
}

std::shared_ptr<Tool> ToolSets::first_tool_after(size_t set_index) const {
    for (size_t later = set_index + 1; later < sets_.size(); ++later) {
        const SourcedToolSet& entry = sets_[later];
        // A set without tools is skipped, as it has none to mark a place in the table.
        if (entry.source == sets_[set_index].source && !entry.set->tools().empty()) return entry.set->tools().front();
    }
    return nullptr;
}

void ToolSets::close() {
    if (closed_) return;
    closed_ = true;
    for (auto& entry : sets_) entry.set->close();
}

}  // namespace tallwick
