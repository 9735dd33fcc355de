// How deep a JSON text from outside may nest, checked by a linear scan before it is parsed.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string_view>

#include "core/json.hpp"

namespace tallwick {

// Every JSON text that comes from outside (a server's message, an event's
// data) is refused when its arrays and objects nest deeper than this: the
// code that walks a value afterwards (serialising it, comparing ids, handing
// it to the host) recurses once per level, and must stay well inside even a
// small thread stack.
inline constexpr size_t kMaxJsonDepth = 512;

// A JSON text nested deeper than kMaxJsonDepth.
struct JsonTooDeep : std::runtime_error {
    JsonTooDeep();
};

// Whether the arrays and objects of `text` nest deeper than `limit`, counting
// brackets outside strings; one pass, no recursion, whether or not `text` is valid JSON.
bool nests_deeper_than(std::string_view text, size_t limit);

// Parses a JSON text from outside. Throws JsonTooDeep when it nests deeper
// than kMaxJsonDepth; otherwise as Json::parse with `allow_exceptions`
// (without them, a malformed text gives a discarded value).
Json parse_outside_json(std::string_view text, bool allow_exceptions = true);

}  // namespace tallwick
