// Forwarding of ToolBase operations to the methods of a Python subclass.
#include "tools/py_tool_base.hpp"

#include "module/value_bridge.hpp"

namespace py = pybind11;

namespace tallwick {

// Carries ToolBase operations into a Python subclass's overrides, turning the input into Python
// objects and the answer back into Json or text.
std::string text_of_result(py::handle value) {
    // Bytes pass through raw, since str() would turn b"ok" into the text b'ok'; None becomes
    // "None".
    if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr())) {
        return value.cast<std::string>();
    }
    return py::str(value).cast<std::string>();
}

std::string PyToolBase::name() const {
    PYBIND11_OVERRIDE_PURE(std::string, tallwick::ToolBase, name, );
}

std::string PyToolBase::description() const {
    PYBIND11_OVERRIDE_PURE(std::string, tallwick::ToolBase, description, );
}

Json PyToolBase::input_schema() const {
    // Declared first so the lock is released last, after the Python objects below are gone.
    py::gil_scoped_acquire gil;
    py::function override = py::get_override(static_cast<const ToolBase*>(this), "input_schema");
    if (!override) return Json::object();
    return py_to_json(override());
}

std::string PyToolBase::call(const Json& input) {
    py::gil_scoped_acquire gil;
    py::function override = py::get_override(static_cast<const ToolBase*>(this), "call");
    // A missing override gives empty text here, whereas name and description throw.
    if (!override) return std::string();
    return text_of_result(override(json_to_py(input)));
}

}  // namespace tallwick
