// Python class ToolBase, subclassable through PyToolBase.
#include <pybind11/pybind11.h>

#include "module/bindings.hpp"
#include "module/value_bridge.hpp"
#include "module/py_tool_base.hpp"

namespace py = pybind11;

namespace tallwick {

// Registers ToolBase with PyToolBase as its trampoline, so that native code calling a virtual
// method reaches the override of a Python subclass. Names and descriptions bind directly, while
// the three lambdas exist because JSON has to change form at the boundary: input_schema and schema
// turn native JSON into Python objects, and call turns its Python argument into JSON before the
// tool sees it. None of these bindings releases the interpreter lock. A Python subclass that
// defines its own __init__ must call the base one, or pybind11 refuses the instance with a
// TypeError.
void bind_tool_base(py::module_& m) {
    py::classh<ToolBase, PyToolBase>(m, "ToolBase",
                                     "\nBase class for tallwick contrib tools.\n\n"
                                     "Subclass in Python to create custom tools.\n\n"
                                     "Example:\n"
                                     "    class MyTool(tallwick.ToolBase):\n"
                                     "        def name(self): return \"MyTool\"\n"
                                     "        def description(self): return \"...\"\n"
                                     "        def input_schema(self): return {\"type\": \"object\", \"properties\": {}}\n"
                                     "        def call(self, input_json): return \"result\"\n\n"
                                     "    engine.register_tool(MyTool())\n")
        .def(py::init<>())
        .def("name", &ToolBase::name, "Return tool name (must be implemented)")
        .def("description", &ToolBase::description, "Return default description (must be implemented)")
        .def(
            "input_schema", [](const ToolBase& tool) { return json_to_py(tool.input_schema()); },
            "Return input JSON schema (must be implemented)")
        .def(
            "call", [](ToolBase& tool, py::handle input) { return tool.call(py_to_json(input)); }, py::arg("input"),
            "Execute tool \xE2\x80\x94 input is dict, return value is str (must be implemented)")
        .def("set_description", &ToolBase::set_description, py::arg("desc"), "Replace description at runtime")
        .def("effective_description", &ToolBase::effective_description,
             "Return current effective description (override if set, otherwise default)")
        .def(
            "schema", [](const ToolBase& tool) { return json_to_py(tool.schema()); },
            "Return full schema dict including name/description/input_schema");
}

}  // namespace tallwick
