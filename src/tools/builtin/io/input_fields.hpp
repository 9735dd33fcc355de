// Reading the fields of a built-in tool's input object, with the JSON library's
// own error texts for wrong types.
#pragma once

#include <cstdint>
#include <string>

#include "core/json.hpp"

namespace tallwick {

// A required string field. A non-object input raises type error 305, a
// missing field an error naming it, a non-string value type error 302.
std::string required_string(const Json& input, const char* key);

// Optional fields: the default when absent, type error 306 for a non-object
// input, type error 302 for a value of the wrong kind.
std::string optional_string(const Json& input, const char* key, const std::string& fallback);
bool optional_bool(const Json& input, const char* key, bool fallback);
// Integers convert directly (wrapping to 32 bits), floats truncate toward zero
// (saturating), booleans count as 0 and 1.
int32_t optional_int32(const Json& input, const char* key, int32_t fallback);

}  // namespace tallwick
