// The built-in tool "Grep": searches file contents for a regular expression.
#pragma once

#include <memory>

#include "tools/builtin/io/workspace.hpp"
#include "tools/tool_base.hpp"

namespace tallwick {

class GrepTool final : public ToolBase {
public:
    // True leaves out .git and what the ignore files exclude. Without a
    // workspace any path is searched.
    explicit GrepTool(bool respect_gitignore = false, std::shared_ptr<const Workspace> workspace = nullptr)
        : respect_gitignore_(respect_gitignore), workspace_(std::move(workspace)) {}

    std::string name() const override { return "Grep"; }
    std::string description() const override;
    Json input_schema() const override;
    std::string call(const Json& input) override;
    bool runs_without_interpreter() const override { return true; }
    bool read_only() const override { return true; }

private:
    bool respect_gitignore_;
    std::shared_ptr<const Workspace> workspace_;
};

}  // namespace tallwick
