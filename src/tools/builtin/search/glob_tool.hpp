// The built-in tool "Glob": lists the files under a root that match a glob, newest first.
#pragma once

#include <memory>

#include "tools/builtin/io/workspace.hpp"
#include "tools/tool_base.hpp"

namespace tallwick {

// More paths than a model can take in at once; past them a narrower pattern
// serves it better, and the walk's memory stays bounded.
inline constexpr size_t kMaxGlobPaths = 1000;

class GlobTool final : public ToolBase {
public:
    // True leaves out .git and what the ignore files exclude. Without a
    // workspace any path is searched.
    explicit GlobTool(bool respect_gitignore = false, std::shared_ptr<const Workspace> workspace = nullptr)
        : respect_gitignore_(respect_gitignore), workspace_(std::move(workspace)) {}

    std::string name() const override { return "Glob"; }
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
