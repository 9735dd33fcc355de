// JSON-RPC messages as MCP exchanges them: building requests, notifications and replies, and sorting what arrives.
#pragma once

#include <cstdint>
#include <string>

#include "core/json.hpp"

namespace tallwick {

inline constexpr int kMethodNotFound = -32601;

// `params` is left out when it is null, an empty object or an empty array; the id is a JSON integer.
Json request_message(const std::string& method, const Json& params, int32_t id);
Json notification_message(const std::string& method, const Json& params);

// Answers to a request the server sent, carrying its id back.
Json result_reply(const Json& server_request, Json result);
Json error_reply(const Json& server_request, int code, const std::string& message);

// What a message from the server is to the request that is waiting for its answer.
// Servers may send notifications and requests of their own before they answer.
enum class Incoming { AnswerToRequest, ServerRequest, Notification, Unrelated };
Incoming classify_incoming(const Json& message, int32_t awaited_id);

// The method of a request or notification; "" for anything else.
std::string method_of(const Json& message);

}  // namespace tallwick
