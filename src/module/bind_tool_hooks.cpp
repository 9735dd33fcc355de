// The before_tool and after_tool properties of Engine and SubAgent.
#include <pybind11/pybind11.h>

#include "agents/subagent.hpp"
#include "engine/engine.hpp"
#include "module/bindings.hpp"
#include "module/guarded.hpp"
#include "module/python_tool_hooks.hpp"

namespace py = pybind11;

namespace tallwick {
namespace {

// Gives Engine and SubAgent the writable properties before_tool and after_tool through one
// template, which works because both offer hooks(), set_hooks() and a call guard. Reading a
// property turns the stored hook back into its Python callable with callable_of; assigning wraps
// the callable in a native hook and stores it. Getters and setters alike run under guarded, so an
// access while the object is busy is refused. Both classes must be in the module before
// bind_tool_hooks runs.
constexpr const char* kBeforeToolDoc =
    "Called as before_tool(name, input) just before each known tool runs. Return None or True to run it,\n"
    "a dict to run it with that input instead, False to refuse (\"Permission denied\"), or a str to refuse\n"
    "with that reason. tallwick.DEFER (or tallwick.Defer(reason)) leaves the call pending until\n"
    "Engine.resolve answers it. An exception refuses the call with its text. None (default): every call runs.";
constexpr const char* kAfterToolDoc =
    "Called as after_tool(name, input, result, is_error) after each tool ran. Return a str to replace the\n"
    "result's text, or None to keep it; an exception makes the result an error result with its text.";

// Both classes keep their hooks behind hooks() and set_hooks(), and guard every access the same way.
template <typename Owner>
void add_hook_properties(py::classh<Owner>& owner_class, const char* fallback_note) {
    // The joined doc strings are temporaries, which is enough because pybind11 copies the text
    // while it defines the property.
    owner_class
        .def_property(
            "before_tool", guarded([](Owner& self) { return callable_of(self.hooks().before); }),
            guarded([](Owner& self, py::object callable) {
                // set_hooks takes both hooks together, so the setter copies the current pair and
                // replaces one member. Starting from an empty ToolHooks would clear after_tool
                // whenever before_tool is assigned.
                ToolHooks hooks = self.hooks();
                hooks.before = before_tool_hook(std::move(callable));
                self.set_hooks(std::move(hooks));
            }),
            (std::string(kBeforeToolDoc) + fallback_note).c_str())
        .def_property(
            "after_tool", guarded([](Owner& self) { return callable_of(self.hooks().after); }),
            guarded([](Owner& self, py::object callable) {
                // The mirror case: before is carried over unchanged. The guard spans the read and
                // the write.
                ToolHooks hooks = self.hooks();
                hooks.after = after_tool_hook(std::move(callable));
                self.set_hooks(std::move(hooks));
            }),
            (std::string(kAfterToolDoc) + fallback_note).c_str());
}

}  // namespace

void bind_tool_hooks(py::module_& m) {
    auto engine_class = py::reinterpret_borrow<py::classh<Engine>>(m.attr("Engine"));
    add_hook_properties(engine_class, "");
    auto subagent_class = py::reinterpret_borrow<py::classh<SubAgent>>(m.attr("SubAgent"));
    add_hook_properties(subagent_class, "\nWhile None, its parent's hook applies (another subagent's, else the engine's).");
}

}  // namespace tallwick
