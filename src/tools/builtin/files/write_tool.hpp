// The built-in Write tool: creates or overwrites a file with the given content.
#pragma once

#include <memory>

#include "tools/builtin/io/workspace.hpp"
#include "tools/tool_base.hpp"

namespace tallwick {

class WriteTool : public ToolBase {
public:
    // Without a workspace any path is allowed.
    explicit WriteTool(std::shared_ptr<const Workspace> workspace = nullptr) : workspace_(std::move(workspace)) {}
    std::string name() const override;
    std::string description() const override;
    Json input_schema() const override;
    std::string call(const Json& input) override;
    bool runs_without_interpreter() const override { return true; }

private:
    std::shared_ptr<const Workspace> workspace_;
};

}  // namespace tallwick
