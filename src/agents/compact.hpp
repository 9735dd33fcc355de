// Context compaction: token estimate, summarisation prompt, summary extraction.
#pragma once

#include <cstdint>

#include <pybind11/pybind11.h>

namespace tallwick {

class Engine;

// Replaces the engine's messages by a summary from `model_fn` when the estimate
// reaches `threshold`; true when it did.
bool maybe_compact(Engine& engine, pybind11::object model_fn, int32_t threshold);

}  // namespace tallwick
