// The application's say over tool calls: a hook before each call and one after it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace tallwick {

struct BeforeToolDecision {
    // Defer: the call waits for an answer from outside (a person's approval),
    // given later through Engine::resolve.
    enum class Action { Run, RunWithInput, Refuse, Defer };
    Action action = Action::Run;
    Json input;           // with RunWithInput: the input the tool gets instead
    std::string refusal;  // with Refuse: the error result's text
    std::optional<std::string> reason;  // with Defer: why the call waits, when given
};

class BeforeToolHook {
public:
    virtual ~BeforeToolHook() = default;
    // Called just before a known tool runs; anything thrown refuses the call
    // with the failure's text. Not called again for a deferred call once it is approved.
    virtual BeforeToolDecision decide(const std::string& name, const Json& input) = 0;
};

class AfterToolHook {
public:
    virtual ~AfterToolHook() = default;
    // Called after a tool ran; a value replaces the result's text (its error
    // flag stays); anything thrown makes it an error result with the failure's text.
    virtual std::optional<std::string> review(const std::string& name, const Json& input, const std::string& result,
                                              bool is_error) = 0;
};

struct ToolHooks {
    std::shared_ptr<BeforeToolHook> before;
    std::shared_ptr<AfterToolHook> after;

    bool empty() const { return !before && !after; }
    // Each hook of `own` where set, else the one of `fallback`.
    static ToolHooks layered(const ToolHooks& own, const ToolHooks& fallback) {
        return {own.before ? own.before : fallback.before, own.after ? own.after : fallback.after};
    }
};

}  // namespace tallwick
