// JSON-RPC framing: the messages this client sends and how it tells apart the ones it receives.
#include "mcp/json_rpc.hpp"

namespace tallwick {
namespace {

bool is_empty_params(const Json& params) {
    return params.is_null() || ((params.is_object() || params.is_array()) && params.empty());
}

bool has_id(const Json& message) {
    auto id = message.find("id");
    return id != message.end() && !id->is_null();
}

}  // namespace

Json notification_message(const std::string& method, const Json& params) {
    Json message{{"jsonrpc", "2.0"}, {"method", method}};
    if (!is_empty_params(params)) message["params"] = params;
    return message;
}

Json request_message(const std::string& method, const Json& params, int32_t id) {
    Json message = notification_message(method, params);
    message["id"] = id;
    return message;
}

Json result_reply(const Json& server_request, Json result) {
    return Json{{"jsonrpc", "2.0"}, {"id", server_request.at("id")}, {"result", std::move(result)}};
}

Json error_reply(const Json& server_request, int code, const std::string& message) {
    return Json{{"jsonrpc", "2.0"}, {"id", server_request.at("id")}, {"error", {{"code", code}, {"message", message}}}};
}

Incoming classify_incoming(const Json& message, int32_t awaited_id) {
    if (!message.is_object()) return Incoming::Unrelated;
    if (message.contains("method")) return has_id(message) ? Incoming::ServerRequest : Incoming::Notification;
    if (has_id(message)) return message.at("id") == Json(awaited_id) ? Incoming::AnswerToRequest : Incoming::Unrelated;
    // A server that could not read a request answers with an error and a null id;
    // with one request outstanding, that error can only be about it.
    return message.contains("error") ? Incoming::AnswerToRequest : Incoming::Unrelated;
}

std::string method_of(const Json& message) {
    if (!message.is_object()) return "";
    auto method = message.find("method");
    return method != message.end() && method->is_string() ? method->get<std::string>() : "";
}

}  // namespace tallwick
