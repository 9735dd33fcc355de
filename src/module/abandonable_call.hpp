// A Python call that a cancelled step can stop waiting for: it runs on a thread of its own.
#pragma once

#include <pybind11/pybind11.h>

namespace tallwick {

// Calls `call` (no arguments) on a daemon thread and waits for its result,
// looking between short waits whether this thread's step was cancelled. On a
// cancel it throws Cancelled at once and the call runs on by itself, its
// outcome dropped: a request blocked on a silent server cannot hold the step.
// An exception the call raised is raised again here. Needs the interpreter lock.
pybind11::object call_abandonably(pybind11::object call);

}  // namespace tallwick
