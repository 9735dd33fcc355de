// Python callables as the engine's before_tool and after_tool hooks.
#pragma once

#include <memory>

#include <pybind11/pybind11.h>

#include "engine/tool_hooks.hpp"

namespace tallwick {

// None clears the hook; anything else must be callable.
std::shared_ptr<BeforeToolHook> before_tool_hook(pybind11::object callable);
std::shared_ptr<AfterToolHook> after_tool_hook(pybind11::object callable);

// The callable behind a hook, or None.
pybind11::object callable_of(const std::shared_ptr<BeforeToolHook>& hook);
pybind11::object callable_of(const std::shared_ptr<AfterToolHook>& hook);

}  // namespace tallwick
