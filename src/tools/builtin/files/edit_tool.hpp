// The built-in Edit tool: replaces exact text in a file.
#pragma once

#include <cstdint>
#include <memory>

#include "tools/builtin/builtin_options.hpp"
#include "tools/builtin/io/workspace.hpp"
#include "tools/tool_base.hpp"

namespace tallwick {

class EditTool : public ToolBase {
public:
    // Without a workspace any path is allowed.
    // An edit that would grow the file past `max_result_bytes` is refused.
    explicit EditTool(std::shared_ptr<const Workspace> workspace = nullptr,
                      uint64_t max_result_bytes = kDefaultMaxEditBytes)
        : workspace_(std::move(workspace)), max_result_bytes_(max_result_bytes) {}
    std::string name() const override;
    std::string description() const override;
    Json input_schema() const override;
    std::string call(const Json& input) override;
    bool runs_without_interpreter() const override { return true; }

private:
    std::shared_ptr<const Workspace> workspace_;
    uint64_t max_result_bytes_;
};

}  // namespace tallwick
