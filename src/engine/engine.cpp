// Engine state: construction, messages, reset, repr and the re-entrance guard.
#include "engine/engine.hpp"

#include <stdexcept>

#include "agents/subagent.hpp"
#include "mcp/mcp_client.hpp"
#include "tools/builtin/builtin_tools.hpp"

namespace tallwick {

Engine::Engine(std::string prompt, bool with_builtins, int32_t turns)
    : system_prompt(std::move(prompt)), max_turns(turns) {
    if (with_builtins) builtin_tools = make_builtin_tools();
}

Engine::~Engine() = default;

void Engine::add(const std::string& role, Json content) {
    messages.push_back(Json{{"role", role}, {"content", std::move(content)}});
}

void Engine::reset() {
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

void Engine::ensure_not_busy() const {
    if (busy_.load()) {
        throw std::runtime_error(
            "Engine is busy: a call into it (such as step()) is still running, so the engine and its subagents "
            "cannot be used from one of its tools or from another thread until that call returns");
    }
}

Engine::CallGuard::CallGuard(const Engine& engine) : engine_(engine) {
    bool expected = false;
    if (!engine_.busy_.compare_exchange_strong(expected, true)) engine_.ensure_not_busy();
}

Engine::CallGuard::~CallGuard() { engine_.busy_.store(false); }

}  // namespace tallwick
