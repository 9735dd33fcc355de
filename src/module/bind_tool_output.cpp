// What a run's loop reads beside the messages: the tool output printed while a step runs, the calls that failed quietly.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "agents/subagent.hpp"
#include "engine/engine.hpp"
#include "module/bindings.hpp"
#include "module/guarded.hpp"

namespace py = pybind11;

namespace tallwick {

void bind_tool_output(py::module_& m) {
    auto engine_class = py::reinterpret_borrow<py::classh<Engine>>(m.attr("Engine"));
    // Not guarded: the loop of an arun reads the feed while the step runs in another thread.
    engine_class.def(
        "_listen_to_tool_output", [](Engine& self, bool listening) { self.tool_output().listen(listening); },
        py::arg("listening"),
        "Whether the engine keeps what its tools print while they run, for _take_tool_output (off at first).");
    engine_class.def(
        "_take_tool_output", [](Engine& self) { return self.tool_output().take(); },
        "[(tool_use_id, text)]: what each call printed since the last take (the newest 16 KiB of it).");
    engine_class.def_property_readonly(
        "_tool_failures", guarded([](Engine& self) { return self.quiet_failures(); }),
        "The ids of the newest results whose tool failed though is_error is not set (a built-in tool's failure).");
    auto subagent_class = py::reinterpret_borrow<py::classh<SubAgent>>(m.attr("SubAgent"));
    subagent_class.def_property_readonly(
        "_tool_failures", guarded([](SubAgent& self) { return self.conversation.quiet_failures; }),
        "The ids of the newest results whose tool failed though is_error is not set (a built-in tool's failure).");
}

}  // namespace tallwick
