// The tool sets of one agent (an engine or a subagent): added, refreshed into its registry, closed together.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/tool_registry.hpp"
#include "tools/tool_set.hpp"

namespace tallwick {

class ToolSets {
public:
    // `registry` is the owner's, which outlives this; `closed_message` is the
    // text of the error an addition after close() raises.
    ToolSets(ToolRegistry& registry, const char* closed_message) : registry_(registry), closed_message_(closed_message) {}
    ToolSets(const ToolSets&) = delete;
    ToolSets& operator=(const ToolSets&) = delete;

    // Registers the set's tools after the others of `source`. Sets are
    // refreshed before every listing and before each step runs its tools, a
    // changed set's tools staying together in its place. A name already in
    // use, or a closed owner, throws.
    void add(ToolSource source, std::shared_ptr<ToolSet> set);
    bool has(const std::string& name) const;
    void refresh();
    // Closes every set; none is taken afterwards. A second call does nothing.
    void close();
    bool is_closed() const { return closed_; }
    // The registry the sets' tools go into, whose other names theirs may not take.
    const ToolRegistry& registry() const { return registry_; }
    void ensure_open() const;

private:
    // The first tool of a later set of the same source; null when none follows.
    std::shared_ptr<Tool> first_tool_after(size_t set_index) const;

    struct SourcedToolSet {
        ToolSource source;
        std::shared_ptr<ToolSet> set;
    };

    ToolRegistry& registry_;
    const char* closed_message_;
    std::vector<SourcedToolSet> sets_;
    bool closed_ = false;
};

}  // namespace tallwick
