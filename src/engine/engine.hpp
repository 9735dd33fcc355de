// The conversation engine: message state, tool tables and the step loop.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/tool_result.hpp"
#include "tools/builtin/builtin_options.hpp"
#include "core/json.hpp"
#include "tools/function_tool.hpp"
#include "tools/tool_base.hpp"

namespace tallwick {

class SubAgent;
struct McpToolEntry;

class Engine : public std::enable_shared_from_this<Engine> {
public:
    Engine(std::string system_prompt, bool with_builtins, int32_t max_turns, BuiltinToolOptions options = {});
    // What the built-in tools were created with.
    const BuiltinToolOptions& builtin_options() const { return builtin_options_; }
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Conversation state (engine.cpp).
    void add(const std::string& role, Json content);
    void reset();
    std::string repr() const;

    // The step loop (step.cpp). Returns true when the conversation is done.
    bool step(Json content);
    void require_open() const;
    void flush_tool_results();

    // Tool tables (tool_registry.cpp).
    void register_tool(std::shared_ptr<ToolBase> tool);
    void add_subagent(const std::string& name, std::shared_ptr<SubAgent> subagent);
    std::vector<std::shared_ptr<SubAgent>> active_subagents() const;
    std::vector<std::string> tool_names() const;
    Json tool_schemas(bool include_builtins) const;
    void set_tool_description(const std::string& tool_name, std::string description);
    std::string get_tool_description(const std::string& tool_name) const;

    // Re-entrance guard: every entry point from Python holds a CallGuard for
    // its whole run, so a call made meanwhile (from a tool that step() runs, or
    // from another thread) is refused with RuntimeError before it changes anything.
    class CallGuard {
    public:
        explicit CallGuard(const Engine& engine);
        ~CallGuard();
        CallGuard(const CallGuard&) = delete;
        CallGuard& operator=(const CallGuard&) = delete;

    private:
        const Engine& engine_;
    };
    void ensure_not_busy() const;
    bool is_stepping() const { return busy_.load(); }

    std::string system_prompt;
    std::vector<Json> messages;
    FunctionToolTable function_tools;
    std::vector<std::pair<std::string, std::shared_ptr<SubAgent>>> subagents;
    std::vector<McpToolEntry> mcp_tools;
    bool done = false;
    std::optional<std::string> last_answer;
    int32_t max_turns;
    int32_t turn_count = 0;
    std::vector<std::unique_ptr<ToolBase>> builtin_tools;
    std::vector<std::shared_ptr<ToolBase>> contrib_tools;
    std::vector<PendingResult> pending_results;

private:
    std::optional<ToolResult> dispatch(const std::string& name, const Json& input, const std::string& id);
    static ToolResult run_builtin(ToolBase& tool, const Json& input);
    static ToolResult run_contrib(ToolBase& tool, const Json& input);
    ToolBase* find_builtin(const std::string& name) const;

    mutable std::atomic<bool> busy_{false};
    BuiltinToolOptions builtin_options_;
};

// A step's response content as a list of blocks: an array as it is, a string
// as one text block, an object as a one-block list, anything else as one empty
// text block.
Json normalise_content(Json content);

// The `type` of a block that is an object ("" when absent); nullopt for
// blocks that are not objects.
std::optional<std::string> block_type(const Json& block);

}  // namespace tallwick
