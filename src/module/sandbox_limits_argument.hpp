// The sandbox_limits argument of Engine and SubAgent: a dict of limits, read and shown back.
#pragma once

#include <pybind11/pybind11.h>

#include "tools/builtin/shell/sandbox_limits.hpp"

namespace tallwick {

// {"memory": bytes, "processes": n, "file_size": bytes, "cpu_seconds": n | None}
// with any of the keys; None asks for nothing. ValueError for another key, or
// a value that is not a positive int (None too for cpu_seconds).
SandboxLimitRequest sandbox_limit_request(pybind11::handle limits);

// The limits in force as such a dict, every key present.
pybind11::dict sandbox_limits_dict(const SandboxLimits& limits);

}  // namespace tallwick
