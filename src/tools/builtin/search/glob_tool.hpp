// The built-in tool "Glob": lists the files under a root that match a glob, newest first.
#pragma once

#include <memory>

#include "tools/builtin/io/workspace.hpp"
#include "tools/tool_base.hpp"

namespace tallwick {

class GlobTool final : public ToolBase {
public:
    // Without a workspace any path is searched.
    explicit GlobTool(std::shared_ptr<const Workspace> workspace = nullptr) : workspace_(std::move(workspace)) {}
    std::string name() const override { return "Glob"; }
    std::string description() const override;
    Json input_schema() const override;
    std::string call(const Json& input) override;
    bool runs_without_interpreter() const override { return true; }

private:
    std::shared_ptr<const Workspace> workspace_;
};

}  // namespace tallwick
