// Module function sandbox_available: can Bash run sandboxed in this process, and if not, why not.
#include <pybind11/pybind11.h>

#include "module/bindings.hpp"
#include "tools/builtin/shell/sandbox_status.hpp"

namespace py = pybind11;

namespace tallwick {

void bind_sandbox(py::module_& m) {
    m.def(
        "sandbox_available",
        [] {
            SandboxStatus status = sandbox_status();
            return py::make_tuple(status.available, status.reason);
        },
        "(available, reason): whether Bash commands of an engine with a workspace can run in the kernel\n"
        "sandbox here (Landlock in the kernel, the launcher beside the module). reason is '' when\n"
        "available; otherwise such commands are refused with 'Error: Sandbox unavailable: <reason>'.");
}

}  // namespace tallwick
