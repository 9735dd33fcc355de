// The MCP session: requests sent, answers matched by id, the server's own requests answered, notifications skipped.
#include "mcp/mcp_session.hpp"

#include "core/host.hpp"
#include "mcp/call_result.hpp"
#include "mcp/json_rpc.hpp"
#include "mcp/mcp_errors.hpp"

namespace tallwick {
namespace {

Json initialize_params() {
    return Json{{"protocolVersion", "2024-11-05"},
                {"capabilities", Json::object()},
                {"clientInfo", {{"name", "tallwick"}, {"version", "0.1.0"}}}};
}

// `result.protocolVersion` of an initialize answer, or "" when it has none.
std::string chosen_protocol_version(const Json& answer) {
    if (!answer.is_object()) return "";
    auto result = answer.find("result");
    if (result == answer.end() || !result->is_object()) return "";
    auto version = result->find("protocolVersion");
    return version != result->end() && version->is_string() ? version->get<std::string>() : "";
}

}  // namespace

McpSession::McpSession(std::unique_ptr<McpTransport> transport) : transport_(std::move(transport)) {}

void McpSession::connect() {
    transport_->start();
    Json answer = request("initialize", initialize_params());
    throw_if_error_answer(answer, "initialize");
    std::string version = chosen_protocol_version(answer);
    if (!version.empty()) transport_->use_protocol_version(version);
    send_without_answer(notification_message("notifications/initialized", Json::object()));
}

Json McpSession::list_tools() {
    Json answer = request("tools/list", Json::object());
    throw_if_error_answer(answer, "tools/list");
    return answer;
}

ToolResult McpSession::call_tool(const std::string& name, const Json& arguments) {
    return tool_result_of_answer(request("tools/call", Json{{"name", name}, {"arguments", arguments}}));
}

Json McpSession::request(const std::string& method, const Json& params) {
    // Read-only calls of one step run on several threads, and one server
    // answers one request at a time. The wait lets the holder, which may need
    // the interpreter lock to finish, go on.
    std::unique_lock<std::mutex> exclusive(in_use_, std::defer_lock);
    {
        InterpreterUnlocked unlocked;
        exclusive.lock();
    }
    int32_t id = next_id_++;
    transport_->send(request_message(method, params, id));
    for (;;) {
        Json message = transport_->receive();
        switch (classify_incoming(message, id)) {
            case Incoming::AnswerToRequest:
                return message;
            case Incoming::ServerRequest:
                answer_server_request(message);
                break;
            case Incoming::Notification:
            case Incoming::Unrelated:
                break;
        }
    }
}

// The server waits for this reply before it goes on with the request it is
// answering, so it is sent at once. This client offers no capabilities, so
// only a ping gets a result.
void McpSession::answer_server_request(const Json& server_request) {
    if (method_of(server_request) == "ping") {
        send_without_answer(result_reply(server_request, Json::object()));
    } else {
        send_without_answer(error_reply(server_request, kMethodNotFound, "Method not found"));
    }
}

void McpSession::send_without_answer(const Json& message) {
    try {
        transport_->send(message);
    } catch (...) {
        if (describe_failure(std::current_exception()).must_propagate) throw;
    }
}

}  // namespace tallwick
