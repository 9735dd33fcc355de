// Letting go of a Python object held by a native object that may be destroyed anywhere.
#pragma once

#include <pybind11/pybind11.h>

namespace tallwick {

// Drops the reference: at once on a thread that holds the interpreter lock,
// taking the lock on one that does not, and not at all once the interpreter
// has ended (the process is ending; its objects can no longer be touched).
// An exception being raised around the call stays as it is.
inline void let_go(pybind11::object& object) noexcept {
    if (!object) return;
    if (PyThreadState_GetUnchecked() == nullptr && !Py_IsInitialized()) {
        object.release();
        return;
    }
    pybind11::gil_scoped_acquire lock;
    pybind11::error_scope pending_error;
    object = pybind11::object();
}

}  // namespace tallwick
