// A subagent as one of its parent's tools (an engine's or another subagent's): delegation of a task, answered later.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agents/subagent.hpp"
#include "engine/delegated_run.hpp"
#include "tools/tool.hpp"

namespace tallwick {

class Engine;

// How deep subagents may nest below the engine: its own are at depth 1.
inline constexpr int kMaxSubAgentDepth = 8;

class SubAgentTool final : public Tool, public DelegatedRun {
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
    void close() override { subagent_->close(); }

    const std::shared_ptr<SubAgent>& subagent() const { return subagent_; }

    // DelegatedRun: the subagent's run, for approvals of its calls given at the engine.
    std::optional<std::string> answered_call() const override;
    Conversation& run_conversation() override { return subagent_->conversation; }
    const Conversation& run_conversation() const override { return subagent_->conversation; }
    const ToolRegistry& run_tools() const override { return subagent_->tools; }
    void refresh_run_tools() override { subagent_->tool_sets().refresh(); }
    ToolHooks run_hooks() const override { return subagent_->effective_hooks(); }
    void resume_run(const std::string& tool_use_id, uint64_t step, std::vector<Json> messages) override {
        subagent_->resume(tool_use_id, step, std::move(messages));
    }

private:
    std::string name_;
    std::shared_ptr<SubAgent> subagent_;
};

// Registers `subagent` under `name`, replacing one of the same name. A
// subagent under a subagent is refused (ValueError) when it would close a
// cycle, or make a chain deeper than kMaxSubAgentDepth below the engine.
void add_subagent(Engine& engine, const std::string& name, std::shared_ptr<SubAgent> subagent);
void add_subagent(SubAgent& parent, const std::string& name, std::shared_ptr<SubAgent> subagent);

// The subagents of `tools` whose delegated run is in progress, in registration order.
std::vector<std::shared_ptr<SubAgent>> active_subagents(const ToolRegistry& tools);

// Each subagent of `tools` with the name it was added under.
std::vector<std::pair<std::string, std::shared_ptr<SubAgent>>> named_subagents(const ToolRegistry& tools);

}  // namespace tallwick
