// The failures an MCP exchange reports, in the words every caller sees.
#pragma once

#include <stdexcept>
#include <string>

#include "core/json.hpp"

namespace tallwick {

// A JSON-RPC error answer, with the members of its error object kept for
// callers that act on the code; its text is the one every caller sees.
class McpRpcError : public std::runtime_error {
public:
    McpRpcError(const std::string& method, const Json& error)
        : std::runtime_error("MCP " + method + " error: " + json_dump(error)),
          code(member(error, "code")),
          message(member(error, "message")),
          data(member(error, "data")) {}

    Json code;
    Json message;
    Json data;

private:
    static Json member(const Json& error, const char* key) {
        if (!error.is_object()) return nullptr;
        auto found = error.find(key);
        return found == error.end() ? Json(nullptr) : *found;
    }
};

// Throws McpRpcError, "MCP <method> error: <error object>", when the answer carries an error.
inline void throw_if_error_answer(const Json& answer, const std::string& method) {
    if (!answer.is_object()) return;
    auto error = answer.find("error");
    if (error != answer.end()) throw McpRpcError(method, *error);
}

}  // namespace tallwick
