// Letting native work that runs without the interpreter lock notice Ctrl-C.
#pragma once

namespace tallwick {

// Runs the Python handlers of signals that arrived meanwhile, taking the
// interpreter lock just for that. When a handler raises (KeyboardInterrupt
// from Ctrl-C), throws that exception as pybind11::error_already_set.
void check_python_signals();

}  // namespace tallwick
