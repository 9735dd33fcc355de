// The built-in Edit tool: replaces exact text in a file.
#pragma once

#include <memory>

#include "tools/builtin/io/workspace.hpp"
#include "tools/tool_base.hpp"

namespace tallwick {

class EditTool : public ToolBase {
public:
    // Without a workspace any path is allowed.
    explicit EditTool(std::shared_ptr<const Workspace> workspace = nullptr) : workspace_(std::move(workspace)) {}
    std::string name() const override;
    std::string description() const override;
    Json input_schema() const override;
    std::string call(const Json& input) override;
    bool runs_without_interpreter() const override { return true; }

private:
    std::shared_ptr<const Workspace> workspace_;
};

}  // namespace tallwick
