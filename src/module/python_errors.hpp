// Which Python exceptions a tool may not swallow.
#pragma once

#include <pybind11/pybind11.h>

namespace tallwick {

// Ctrl-C and sys.exit() leave the step loop as they are instead of becoming
// tool results. Needs the interpreter lock.
inline bool is_interrupt(const pybind11::error_already_set& error) {
    return error.matches(PyExc_KeyboardInterrupt) || error.matches(PyExc_SystemExit);
}

}  // namespace tallwick
