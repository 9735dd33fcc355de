// An HTTP request opened on a thread of its own, so that its caller may stop waiting for the answer.
#pragma once

#include <pybind11/pybind11.h>

#include "mcp/deadline.hpp"

namespace tallwick {

// Opens `request` as open_url does, while the caller waits for the answer's
// headers without the interpreter lock. A lapsed deadline throws
// DeadlinePassed, a cancelled step Cancelled, a signal handler what it raises;
// the thread then closes whatever answer still comes. The request's own
// failure is thrown as it was raised. Needs the interpreter lock.
pybind11::object open_on_thread(pybind11::object request, const Deadline& deadline);

}  // namespace tallwick
