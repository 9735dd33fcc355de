// Pending Python signal handlers, run on behalf of native work.
#include "module/python_interrupts.hpp"

#include <pybind11/pybind11.h>

namespace tallwick {

void check_python_signals() {
    pybind11::gil_scoped_acquire locked;
    if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
}

}  // namespace tallwick
