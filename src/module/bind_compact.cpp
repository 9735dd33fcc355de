// Python class Compact.
#include <pybind11/pybind11.h>

#include "module/bindings.hpp"

namespace py = pybind11;

namespace tallwick {

void bind_compact(py::module_&) {}

}  // namespace tallwick
