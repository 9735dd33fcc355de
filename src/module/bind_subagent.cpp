// Python class SubAgent.
#include <pybind11/pybind11.h>

#include "agents/subagent.hpp"
#include "module/bindings.hpp"
#include "module/value_bridge.hpp"

namespace py = pybind11;

namespace tallwick {

void bind_subagent(py::module_& m) {
    py::classh<SubAgent>(m, "SubAgent",
                         "\nDeveloper-defined subagent.\n\n"
                         "description: serves as parent LLM tool schema + child system_prompt\n"
                         "model: (messages, tools) -> response_content callable\n")
        .def(py::init([](std::string description, py::object model) {
                 return std::make_shared<SubAgent>(std::move(description), std::move(model));
             }),
             py::arg("description"), py::arg("model"));
}

}  // namespace tallwick
