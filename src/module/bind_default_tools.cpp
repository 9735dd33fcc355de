// default_tools(): the schemas of fresh built-in tools.
#include <pybind11/pybind11.h>

#include "module/bindings.hpp"
#include "module/value_bridge.hpp"
#include "tools/builtin/builtin_tools.hpp"

namespace py = pybind11;

namespace tallwick {

void bind_default_tools(py::module_& m) {
    m.def(
        "default_tools",
        [] {
            py::list schemas;
            // The tools are made anew for each call and dropped once their schemas are converted,
            // so no Engine is needed and a description changed on one does not show here.
            for (const auto& tool : make_builtin_tools()) schemas.append(json_to_py(tool->schema()));
            return schemas;
        },
        "Return list[dict] of schemas for the 6 built-in tools (Read/Write/Edit/Bash/Grep/Glob)");
}

}  // namespace tallwick
