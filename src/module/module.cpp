// The module entry point: version check, multi-phase initialisation, contents in order.
#include <pybind11/pybind11.h>

#include "module/bindings.hpp"

namespace py = pybind11;

// PYBIND11_MODULE refuses any interpreter but the one compiled for (3.13) and
// builds a multi-phase definition; subinterpreters are declared unsupported.
PYBIND11_MODULE(_tallwick, m, py::multiple_interpreters::not_supported()) {
    m.attr("__doc__") = "tallwick \xE2\x80\x94 LLM agent app harness engine (native C++ core)";
    m.attr("__version__") = "0.1.0";
    tallwick::bind_tool_base(m);
    tallwick::bind_engine(m);
    tallwick::bind_mcp(m);
    tallwick::bind_subagent(m);
    tallwick::bind_tool_hooks(m);
    tallwick::bind_pending_calls(m);
    tallwick::bind_compact(m);
    tallwick::bind_default_tools(m);
    tallwick::bind_sandbox(m);
    tallwick::bind_run_support(m);
    tallwick::bind_tool_call_observer(m);
    tallwick::bind_tool_output(m);
    tallwick::register_error_translation();
    tallwick::register_exit_hook();
    tallwick::name_properties(m);
}
