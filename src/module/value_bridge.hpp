// Conversions between Python objects and JSON values.
#pragma once

#include <pybind11/pybind11.h>

#include "core/json.hpp"

namespace tallwick {

// Deeper structures than this raise RecursionError in both directions, so a
// pathological value can never exhaust the native stack.
inline constexpr int kMaxNestingDepth = 1000;

// Python object -> JSON value. Needs the interpreter lock.
Json py_to_json(pybind11::handle obj);

// JSON value -> new Python object. Needs the interpreter lock.
pybind11::object json_to_py(const Json& value);

}  // namespace tallwick
