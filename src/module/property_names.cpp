// Names for the properties of the module's classes, so their error texts say which one failed.
#include <pybind11/pybind11.h>

#include "module/bindings.hpp"

namespace py = pybind11;

namespace tallwick {

// The binding layer makes properties from unnamed functions, so without this
// assigning to a read-only one reads "property '' of 'Engine' object has no setter".
void name_properties(py::module_& m) {
    py::handle property_type(reinterpret_cast<PyObject*>(&PyProperty_Type));
    for (auto [name, value] : py::dict(m.attr("__dict__"))) {
        if (!PyType_Check(value.ptr())) continue;
        for (auto [attribute, member] : py::dict(value.attr("__dict__"))) {
            if (PyObject_IsInstance(member.ptr(), property_type.ptr()) == 1) {
                member.attr("__set_name__")(value, attribute);
            }
        }
    }
}

}  // namespace tallwick
