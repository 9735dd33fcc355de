// JSON-RPC framing shared by the MCP transports: wire messages, answer matching, replies.
#include "mcp/mcp_transport.hpp"

#include <stdexcept>

#include "module/python_errors.hpp"

namespace tallwick {
namespace {

bool is_empty_params(const Json& params) {
    return params.is_null() || ((params.is_object() || params.is_array()) && params.empty());
}

Json message_without_id(const std::string& method, const Json& params) {
    Json message{{"jsonrpc", "2.0"}, {"method", method}};
    if (!is_empty_params(params)) message["params"] = params;
    return message;
}

constexpr int kMethodNotFound = -32601;

}  // namespace

std::string request_text(const std::string& method, const Json& params, int32_t id) {
    Json message = message_without_id(method, params);
    message["id"] = id;
    return json_dump(message);
}

std::string notification_text(const std::string& method, const Json& params) {
    return json_dump(message_without_id(method, params));
}

Incoming classify_incoming(const Json& message, int32_t awaited_id) {
    if (!message.is_object()) return Incoming::Unrelated;
    auto id = message.find("id");
    bool has_id = id != message.end() && !id->is_null();
    if (message.contains("method")) return has_id ? Incoming::ServerRequest : Incoming::Unrelated;
    if (has_id) return *id == Json(awaited_id) ? Incoming::AnswerToRequest : Incoming::Unrelated;
    // A server that could not read a request answers with an error and a null id;
    // with one request outstanding, that error can only be about it.
    return message.contains("error") ? Incoming::AnswerToRequest : Incoming::Unrelated;
}

std::string reply_to_server_request(const Json& server_request) {
    Json reply{{"jsonrpc", "2.0"}, {"id", server_request.at("id")}};
    if (server_request.at("method") == "ping") {
        reply["result"] = Json::object();
    } else {
        reply["error"] = Json{{"code", kMethodNotFound}, {"message", "Method not found"}};
    }
    return json_dump(reply);
}

void rethrow_with_prefix(pybind11::error_already_set& error, const std::string& prefix) {
    if (is_interrupt(error)) throw;
    throw std::runtime_error(prefix + error.what());
}

}  // namespace tallwick
