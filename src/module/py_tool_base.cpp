// Forwarding of ToolBase operations to the methods of a Python subclass.
#include "module/py_tool_base.hpp"

#include "module/package_services.hpp"
#include "module/python_errors.hpp"
#include "module/value_bridge.hpp"

namespace py = pybind11;

namespace tallwick {

// Bytes-like values are picked out first because str() would give their repr: b"ok" becomes ok
// here, not b'ok'. None becomes the text None.
std::string text_of_result(py::handle value) {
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

// A missing override gives an empty JSON object, whereas name and description raise when the
// subclass lacks them.
Json PyToolBase::input_schema() const {
    py::gil_scoped_acquire gil;
    py::function override = py::get_override(static_cast<const ToolBase*>(this), "input_schema");
    if (!override) return Json::object();
    return py_to_json(override());
}

bool PyToolBase::read_only() const {
    py::gil_scoped_acquire gil;
    const auto* base = static_cast<const ToolBase*>(this);
    // The attribute is read from the Python instance registered for this object, since
    // get_override looks for methods. Without an instance the answer is false.
    py::handle self = py::detail::get_object_handle(base, py::detail::get_type_info(typeid(ToolBase)));
    if (!self) return false;
    int truth = PyObject_IsTrue(py::getattr(self, "read_only", py::bool_(false)).ptr());
    // A truth test that raises gives -1; its error must not stay pending for the next Python call.
    if (truth < 0) PyErr_Clear();
    return truth == 1;
}

std::string PyToolBase::call(const Json& input) {
    py::gil_scoped_acquire gil;
    py::function override = py::get_override(static_cast<const ToolBase*>(this), "call");
    if (!override) return std::string();
    py::object arguments = json_to_py(input);
    try {
        // The conversion to text sits inside the try, so a result whose __str__ raises is noted
        // like a failure of the override itself.
        return text_of_result(override(arguments));
    } catch (py::error_already_set& error) {
        // The model gets the failure as the call's error result; the application hears of it too.
        if (!is_interrupt(error)) note_tool_failure(name(), arguments, error.value());
        throw;
    }
}

}  // namespace tallwick
