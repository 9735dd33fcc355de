// The failures an MCP exchange reports, in the words every caller sees.
#pragma once

#include <stdexcept>
#include <string>

#include "core/json.hpp"

namespace tallwick {

// Throws "MCP <method> error: <error object>" when the answer carries an error.
inline void throw_if_error_answer(const Json& answer, const std::string& method) {
    if (!answer.is_object()) return;
    auto error = answer.find("error");
    if (error != answer.end()) throw std::runtime_error("MCP " + method + " error: " + json_dump(*error));
}

}  // namespace tallwick
