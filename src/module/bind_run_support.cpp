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

}  // namespace

void bind_run_support(py::module_& m) {
    auto engine_class = py::reinterpret_borrow<py::classh<Engine>>(m.attr("Engine"));
    engine_class.def(
        "_callables",
        guarded([](Engine& self) {
            py::list found;
            add_callables(found, py::none(), self.tools(), self.hooks());
            for (const auto& tool : self.tools().of(ToolSource::SubAgent)) {
                const auto& entry = static_cast<const SubAgentTool&>(*tool);
                const SubAgent& subagent = *entry.subagent();
                py::str owner(entry.name());
                py::object model = python_object_of(subagent.model);
                if (!model.is_none()) found.append(py::make_tuple(owner, py::str("model"), model));
                add_callables(found, owner, subagent.tools, subagent.hooks());
            }
            return found;
        }),
        "(owner, what, callable) for the function tools and hooks of the engine (owner None) and of\n"
        "its subagents (owner: the name each was added under), and the subagents' models; for the run\n"
        "loops, which refuse async ones they cannot await before the run starts");
}

}  // namespace tallwick
