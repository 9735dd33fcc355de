// How the transports turn a Python failure into an error of their own.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

namespace tallwick {

// Rethrows a Python failure as a runtime error with `prefix` before its text.
// Ctrl-C and sys.exit() are rethrown unchanged so that they leave the step loop as they are.
[[noreturn]] void rethrow_with_prefix(pybind11::error_already_set& error, const std::string& prefix);

}  // namespace tallwick
