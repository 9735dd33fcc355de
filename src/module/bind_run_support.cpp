// Engine._callables(): the Python callables a step may call, for the run loops' checks before they start.
#include <pybind11/pybind11.h>

#include "agents/subagent.hpp"
#include "agents/subagent_tool.hpp"
#include "engine/engine.hpp"
#include "module/bindings.hpp"
#include "module/python_tool_hooks.hpp"
#include "tools/function_tool.hpp"

namespace py = pybind11;

namespace tallwick {
namespace {

// (what, callable) pairs, each `what` prefixed by `owner` ("" or "subagent 'x' ").
void add_callables(py::list& found, const std::string& owner, const ToolRegistry& tools, const ToolHooks& hooks) {
    for (const auto& tool : tools.of(ToolSource::Function)) {
        const auto& function = static_cast<const FunctionTool&>(*tool);
        found.append(py::make_tuple(py::str(owner + "tool '" + function.name() + "'"), function.callable()));
    }
    py::object before = callable_of(hooks.before);
    if (!before.is_none()) found.append(py::make_tuple(py::str(owner + "before_tool hook"), before));
    py::object after = callable_of(hooks.after);
    if (!after.is_none()) found.append(py::make_tuple(py::str(owner + "after_tool hook"), after));
}

}  // namespace

void bind_run_support(py::module_& m) {
    auto engine_class = py::reinterpret_borrow<py::classh<Engine>>(m.attr("Engine"));
    engine_class.def(
        "_callables",
        [](Engine& self) {
            Engine::CallGuard guard(self);
            py::list found;
            add_callables(found, "", self.tools, self.hooks);
            for (const auto& tool : self.tools.of(ToolSource::SubAgent)) {
                const auto& entry = static_cast<const SubAgentTool&>(*tool);
                add_callables(found, "subagent '" + entry.name() + "' ", entry.subagent()->tools, entry.subagent()->hooks);
            }
            return found;
        },
        "(what, callable) for every function tool and hook of the engine and its subagents, for the\n"
        "run loops, which refuse async ones they cannot await before the run starts");
}

}  // namespace tallwick
