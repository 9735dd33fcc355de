// Engine.maybe_compact: the summarisation round trip through the developer's model function.
#pragma once

#include <cstdint>

#include <pybind11/pybind11.h>

namespace tallwick {

class Engine;

// Replaces the engine's messages by one user message holding the summary that
// `model_fn` returns, when the token estimate reaches `threshold`. True when it
// did. A Python exception from `model_fn` means "skipped" (false, nothing
// changed), except KeyboardInterrupt and SystemExit, which propagate.
bool maybe_compact(Engine& engine, const pybind11::object& model_fn, int32_t threshold);

}  // namespace tallwick
