// The before_tool and after_tool properties of Engine and SubAgent.
#include <pybind11/pybind11.h>

#include "agents/subagent.hpp"
#include "engine/engine.hpp"
#include "module/bindings.hpp"
#include "module/python_tool_hooks.hpp"

namespace py = pybind11;

namespace tallwick {
namespace {

constexpr const char* kBeforeToolDoc =
    "Called as before_tool(name, input) just before each known tool runs. Return None or True to run it,\n"
    "a dict to run it with that input instead, False to refuse (\"Permission denied\"), or a str to refuse\n"
    "with that reason. An exception refuses the call with its text. None (default): every call runs.";
constexpr const char* kAfterToolDoc =
    "Called as after_tool(name, input, result, is_error) after each tool ran. Return a str to replace the\n"
    "result's text, or None to keep it; an exception makes the result an error result with its text.";

// Both classes hold their hooks in a member named `hooks` and guard every access the same way.
template <typename Owner, typename Guard>
void add_hook_properties(py::classh<Owner>& owner_class, const char* fallback_note) {
    owner_class
        .def_property(
            "before_tool",
            [](Owner& self) {
                Guard guard(self);
                return callable_of(self.hooks.before);
            },
            [](Owner& self, py::object callable) {
                Guard guard(self);
                self.hooks.before = before_tool_hook(std::move(callable));
            },
            (std::string(kBeforeToolDoc) + fallback_note).c_str())
        .def_property(
            "after_tool",
            [](Owner& self) {
                Guard guard(self);
                return callable_of(self.hooks.after);
            },
            [](Owner& self, py::object callable) {
                Guard guard(self);
                self.hooks.after = after_tool_hook(std::move(callable));
            },
            (std::string(kAfterToolDoc) + fallback_note).c_str());
}

}  // namespace

void bind_tool_hooks(py::module_& m) {
    auto engine_class = py::reinterpret_borrow<py::classh<Engine>>(m.attr("Engine"));
    add_hook_properties<Engine, Engine::CallGuard>(engine_class, "");
    auto subagent_class = py::reinterpret_borrow<py::classh<SubAgent>>(m.attr("SubAgent"));
    add_hook_properties<SubAgent, SubAgent::CallGuard>(subagent_class,
                                                       "\nWhile None, the parent engine's hook applies.");
}

}  // namespace tallwick
