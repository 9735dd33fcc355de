// Engine state: construction, messages, reset, repr and the re-entrance guard.
#include "engine/engine.hpp"

#include <stdexcept>

#include "agents/subagent.hpp"
#include "mcp/mcp_client.hpp"
#include "tools/builtin/builtin_tools.hpp"

namespace tallwick {

Engine::Engine(std::string prompt, bool with_builtins, int32_t turns, BuiltinToolOptions options)
    : system_prompt(std::move(prompt)), max_turns(turns), builtin_options_(std::move(options)) {
    if (with_builtins) builtin_tools = make_builtin_tools(builtin_options_);
}

Engine::~Engine() = default;

void Engine::add(const std::string& role, Json content) {
    messages.push_back(Json{{"role", role}, {"content", std::move(content)}});
}

void Engine::reset() {
    // All or nothing: a subagent in the middle of its own step is left alone.
    for (auto& [name, subagent] : subagents) subagent->ensure_not_busy();
    for (auto& [name, subagent] : subagents) subagent->reset();
    messages.clear();
    pending_results.clear();
    done = false;
    last_answer.reset();
    turn_count = 0;
}

std::string Engine::repr() const {
    return "Engine(system_prompt=" + json_dump(Json(system_prompt)) + ", messages=" + std::to_string(messages.size()) +
           ", done=" + (done ? "True" : "False") + ")";
}

namespace {

[[noreturn]] void refuse_busy_engine() {
    throw std::runtime_error(
        "Engine is busy: a call into it (such as step()) is still running, so the engine and its subagents cannot "
        "be used from one of its tools or from another thread until that call returns");
}

}  // namespace

void Engine::ensure_not_busy() const {
    if (busy_.load()) refuse_busy_engine();
}

// Throws straight away when the flag is taken: a guard that did not take the
// flag must never clear it.
Engine::CallGuard::CallGuard(const Engine& engine) : engine_(engine) {
    bool expected = false;
    if (!engine_.busy_.compare_exchange_strong(expected, true)) refuse_busy_engine();
}

Engine::CallGuard::~CallGuard() { engine_.busy_.store(false); }

}  // namespace tallwick
