// A group of tools that comes and goes together, may change while its engine runs, and holds something to release.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tools/tool.hpp"

namespace tallwick {

class ToolSet {
public:
    virtual ~ToolSet() = default;

    // Unique among the tool sets of one engine.
    virtual std::string name() const = 0;
    // What the set offers now, in its own order.
    virtual const std::vector<std::shared_ptr<Tool>>& tools() const = 0;
    // Learns what the set offers now; true when its tools changed. A failure
    // to learn it leaves the old tools; only Ctrl-C and sys.exit() leave.
    virtual bool refresh() = 0;
    // Releases what the set holds (a process, a connection). Its tools stay
    // listed but fail from then on. A second call does nothing.
    virtual void close() = 0;
};

}  // namespace tallwick
