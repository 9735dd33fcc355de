// The one dynamic value type of the engine, and its compact text form.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tallwick {

// Objects keep their keys sorted, so every message, schema and wire payload
// iterates and serialises in ascending key order.
using Json = nlohmann::json;

// Compact text: no spaces, sorted keys, raw UTF-8, strict UTF-8 checking.
inline std::string json_dump(const Json& value) { return value.dump(); }

}  // namespace tallwick
