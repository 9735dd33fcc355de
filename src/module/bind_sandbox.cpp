// Module functions sandbox_available and sandbox_report: can Bash run sandboxed in this process, and how.
#include <pybind11/pybind11.h>

#include "engine/engine.hpp"
#include "module/bindings.hpp"
#include "module/value_bridge.hpp"
#include "tools/builtin/shell/hidden_places.hpp"
#include "tools/builtin/shell/sandbox_status.hpp"

namespace py = pybind11;

namespace tallwick {

// Needs Engine on the module already, because the last member is added to that class. The two
// functions before it need no engine.
void bind_sandbox(py::module_& m) {
    m.def(
        "sandbox_available",
        [] {
            // The inner lambda limits how long the GIL is released: other Python threads can run
            // during sandbox_status(), and the lock is taken back when the lambda returns. The
            // tuple below is a Python object and must be built after that.
            SandboxStatus status = [] {
                py::gil_scoped_release unlocked;
                return sandbox_status();
            }();
            return py::make_tuple(status.available, status.reason);
        },
        "(available, reason): whether Bash commands of an engine with a workspace can run in the kernel\n"
        "sandbox here (Landlock in the kernel, the launcher beside the module, and layers that keep the\n"
        "command from the host's processes, terminal and daemons). reason is '' when available; otherwise\n"
        "such commands are refused with 'Error: Sandbox unavailable: <reason>'.");
    m.def(
        "sandbox_report",
        [] {
            // The same pattern as above. Json is plain C++ data and can be made without the GIL,
            // but json_to_py creates Python objects and has to stay outside the inner lambda.
            Json report = [] {
                py::gil_scoped_release unlocked;
                return sandbox_report();
            }();
            return json_to_py(report);
        },
        "dict of the layers that confine a sandboxed Bash command on this kernel, e.g.\n"
        "{'landlock_abi': 7, 'user_namespace': True, 'pid_namespace': True, 'ipc_namespace': True,\n"
        " 'seccomp': True, 'signal_scope': True, 'abstract_unix_scope': True, 'device_ioctl': True,\n"
        " 'mount_namespace': True, 'outside_workspace': 'read-only', 'hidden': ['/home/me/.ssh', ...],\n"
        " 'available': True, 'reason': '', 'launcher': '/path/to/tallwick-sandbox',\n"
        " 'resource_limits': {'memory': 'cgroup v1', 'processes': 'cgroup v1', 'file_size': 'rlimit',\n"
        "                     'cpu_seconds': 'rlimit'}}");
    // A static method of Engine, not a module function: the module's own names stay its public ones.
    auto engine_class = py::reinterpret_borrow<py::classh<Engine>>(m.attr("Engine"));
    // Takes a path and no Engine, so a store can call it before any engine has been created.
    engine_class.def_static(
        "_hide_from_sandbox", [](const std::string& path) { hide_from_sandbox(path); }, py::arg("path"),
        "Keeps every later sandboxed command of this process out of path (a token file, a session store; a\n"
        "SQLite store's journal and write-ahead files with it). Called by the package's stores.");
}

}  // namespace tallwick
