// Engine.maybe_compact: the summarisation round trip through the developer's model function.
#pragma once

#include <cstdint>

#include "core/model.hpp"

namespace tallwick {

class Engine;

// Replaces the engine's messages by one user message holding the summary that
// `summariser` answers, when the token estimate reaches `threshold`. True when
// it did; false, with nothing changed, when the summariser failed to answer.
bool maybe_compact(Engine& engine, Summariser& summariser, int32_t threshold);

}  // namespace tallwick
