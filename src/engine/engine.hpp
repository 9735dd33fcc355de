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

    std::vector<std::string> tool_names() const { return tools.names(); }
    Json tool_schemas(bool include_builtins) const { return tools.schemas(include_builtins); }
    void set_tool_description(const std::string& tool_name, std::string description);
    std::string get_tool_description(const std::string& tool_name) const;
    // What the built-in tools were created with.
    const BuiltinToolOptions& builtin_options() const { return builtin_options_; }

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

    BuiltinToolOptions builtin_options_;
};

}  // namespace tallwick
