// Input schemas of Python callables, derived from their signatures and annotations.
#pragma once

#include <pybind11/pybind11.h>

#include "core/json.hpp"

namespace tallwick {

// {"type": "object", "properties", "required"} from inspect.signature: each
// parameter's JSON type from its annotation (string when there is none or it
// cannot be judged); parameters without a default are required.
Json derive_input_schema(pybind11::handle func);

}  // namespace tallwick
