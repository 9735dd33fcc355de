// A subagent as one of its parent engine's tools: delegation of a task, answered later.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agents/subagent.hpp"
#include "tools/tool.hpp"

namespace tallwick {

class Engine;

class SubAgentTool final : public Tool {
public:
    SubAgentTool(std::string name, std::shared_ptr<SubAgent> subagent);

    std::string name() const override { return name_; }
    Json schema() const override;
    // Starts the subagent on the input's task; its answer arrives when its own
    // run finishes. A second delegation in the same step is answered at once
    // with an error, since the subagent holds one task at a time.
    std::optional<ToolResult> run(const ToolCall& call) override;
    void ensure_resettable() const override { subagent_->ensure_not_busy(); }
    void reset_conversation() override { subagent_->reset(); }
    void cancel() override { subagent_->cancel(); }
    void abandon_step(uint64_t step) override;

    const std::shared_ptr<SubAgent>& subagent() const { return subagent_; }

private:
    std::string name_;
    std::shared_ptr<SubAgent> subagent_;
};

// Registers `subagent` under `name`, replacing one of the same name.
void add_subagent(Engine& engine, const std::string& name, std::shared_ptr<SubAgent> subagent);

// The engine's subagents whose delegated run is in progress, in registration order.
std::vector<std::shared_ptr<SubAgent>> active_subagents(const Engine& engine);

}  // namespace tallwick
