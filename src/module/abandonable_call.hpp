// A Python call that its caller may stop waiting for: it runs on a thread of its own.
#pragma once

#include <pybind11/pybind11.h>

#include "core/cancellation.hpp"
#include "core/deadline.hpp"

namespace tallwick {

// Calls `call` (no arguments) on a daemon Python thread and waits for its
// result without the interpreter lock, in short slices. A lapsed deadline
// throws DeadlinePassed, a requested `cancellation` Cancelled, a signal
// handler what it raises; the call then runs on by itself and a result that still comes is
// closed if it can be (a response left open would hold its connection). The
// call's own failure is thrown as it was raised. Needs the interpreter lock.
pybind11::object call_abandonably(pybind11::object call, const Deadline& deadline,
                                  const Cancellation* cancellation, const char* thread_name);

}  // namespace tallwick
