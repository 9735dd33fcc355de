// Answering a server's elicitation/create request through the handler the user gave.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace tallwick {

// Takes the request's message and requested schema; returns the fields of the
// answer, or nullopt to decline.
using ElicitationHandler = std::function<std::optional<Json>(const std::string& message, const Json& schema)>;

// The result of an elicitation/create request: {"action": "accept", "content": ...}
// with the handler's fields laid over the schema's defaults, or {"action": "decline"}.
// Throws std::invalid_argument for a request this client cannot serve (a URL to
// open), and whatever the handler throws.
Json elicitation_result(const ElicitationHandler& handler, const Json& params);

}  // namespace tallwick
