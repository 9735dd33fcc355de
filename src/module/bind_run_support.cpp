// Engine._callables(): the Python callables a run may call, for the run loops' checks before they start.
#include <pybind11/pybind11.h>

#include "agents/subagent.hpp"
#include "agents/subagent_tool.hpp"
#include "engine/engine.hpp"
#include "module/bindings.hpp"
#include "module/guarded.hpp"
#include "module/python_function.hpp"
#include "module/python_model.hpp"
#include "module/python_tool_hooks.hpp"

namespace py = pybind11;

namespace tallwick {
namespace {

// (owner, what, callable) for the function tools and hooks of one owner:
// None for the engine, else the name the subagent was added under.
void add_callables(py::list& found, const py::object& owner, const ToolRegistry& tools, const ToolHooks& hooks) {
    for (const auto& tool : tools.of(ToolSource::Function)) {
        py::object callable = python_callable_of(static_cast<const FunctionTool&>(*tool));
        if (!callable.is_none()) found.append(py::make_tuple(owner, py::str("tool '" + tool->name() + "'"), callable));
    }
    py::object before = callable_of(hooks.before);
    if (!before.is_none()) found.append(py::make_tuple(owner, py::str("before_tool hook"), before));
    py::object after = callable_of(hooks.after);
    if (!after.is_none()) found.append(py::make_tuple(owner, py::str("after_tool hook"), after));
}

// The same for each subagent of `tools` and, below it, its nested ones: the
// owner is the path of names from the engine, as "outer/inner".
void add_subagent_callables(py::list& found, const std::string& prefix, const ToolRegistry& tools) {
    for (const auto& [name, subagent] : named_subagents(tools)) {
        std::string path = prefix + name;
        py::str owner(path);
        py::object model = python_object_of(subagent->model);
        if (!model.is_none()) found.append(py::make_tuple(owner, py::str("model"), model));
        add_callables(found, owner, subagent->tools, subagent->hooks());
        add_subagent_callables(found, path + "/", subagent->tools);
    }
}

}  // namespace

void bind_run_support(py::module_& m) {
    auto engine_class = py::reinterpret_borrow<py::classh<Engine>>(m.attr("Engine"));
    engine_class.def(
        "_callables",
        guarded([](Engine& self) {
            py::list found;
            add_callables(found, py::none(), self.tools(), self.hooks());
            add_subagent_callables(found, "", self.tools());
            return found;
        }),
        "(owner, what, callable) for the function tools and hooks of the engine (owner None) and of\n"
        "its subagents (owner: the names from the engine down, as \"outer/inner\"), and the subagents' models; for the run\n"
        "loops, which refuse async ones they cannot await before the run starts")
        .def(
            "_remove_function_tool",
            guarded([](Engine& self, const std::string& name) { return self.unregister_tool(ToolSource::Function, name); }),
            py::arg("name"),
            "Drop the function tool `name`; False when there is none. For the run loops' final-answer tool,\n"
            "which lives only as long as the run that asks for a typed answer");
}

}  // namespace tallwick
