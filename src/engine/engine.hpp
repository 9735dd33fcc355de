// The conversation engine: a conversation, its tools and the step that runs them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "engine/conversation.hpp"
#include "engine/tool_registry.hpp"
#include "tools/builtin/builtin_options.hpp"
#include "tools/tool_base.hpp"
#include "tools/tool_set.hpp"

namespace tallwick {

class Engine : public std::enable_shared_from_this<Engine> {
public:
    Engine(std::string system_prompt, bool with_builtins, int32_t max_turns, BuiltinToolOptions options = {});
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    void add(const std::string& role, Json content);
    void reset();
    // From any thread, never refused: stops the running step (see
    // Conversation::run_tool_uses); with no step running, ends the delegated
    // runs of the subagents instead.
    void cancel();
    std::string repr() const;

    // Appends the model's response and runs its tool_use blocks. Returns true
    // when the conversation is done (a response without tool_use blocks).
    bool step(Json content);
    void require_open() const;

    // Both show what the tool sets offer now.
    std::vector<std::string> tool_names();
    Json tool_schemas(bool include_builtins);
    void set_tool_description(const std::string& tool_name, std::string description);
    std::string get_tool_description(const std::string& tool_name) const;
    // What the built-in tools were created with.
    const BuiltinToolOptions& builtin_options() const { return builtin_options_; }

    // Registers the set's tools after the others of `source`. Tool sets are
    // refreshed before every listing and before each step runs its tools, a
    // changed set's tools staying together in its place, and closed by close().
    // A name already in use, or a closed engine, throws.
    void add_tool_set(ToolSource source, std::shared_ptr<ToolSet> set);
    bool has_tool_set(const std::string& name) const;
    void refresh_tool_sets();
    // Closes every tool set; the engine takes none afterwards. A second call does nothing.
    void close();
    bool is_closed() const { return closed_; }

    // The engine's call guard (see Conversation::CallGuard).
    class CallGuard : public Conversation::CallGuard {
    public:
        explicit CallGuard(const Engine& engine) : Conversation::CallGuard(engine.conversation) {}
    };
    void ensure_not_busy() const { conversation.ensure_not_busy(); }

    std::string system_prompt;
    Conversation conversation;
    ToolRegistry tools;
    ToolHooks hooks;
    bool done = false;
    int32_t max_turns;
    int32_t turn_count = 0;

private:
    ToolBase& builtin_named(const std::string& tool_name) const;
    // The first tool of a later set of the same source; null when none follows.
    std::shared_ptr<Tool> first_tool_after(size_t set_index) const;

    struct SourcedToolSet {
        ToolSource source;
        std::shared_ptr<ToolSet> set;
    };

    BuiltinToolOptions builtin_options_;
    std::vector<SourcedToolSet> tool_sets_;
    bool closed_ = false;
};

}  // namespace tallwick
