// The MCP session: the handshake, the tool listing and tool calls, with their answers read.
#include "mcp/mcp_client.hpp"

#include <stdexcept>

#include "core/host.hpp"

namespace tallwick {
namespace {

Json initialize_params() {
    return Json{{"protocolVersion", "2024-11-05"},
                {"capabilities", Json::object()},
                {"clientInfo", {{"name", "tallwick"}, {"version", "0.1.0"}}}};
}

void throw_if_error_answer(const Json& answer, const char* prefix) {
    if (!answer.is_object()) return;
    auto error = answer.find("error");
    if (error != answer.end()) throw std::runtime_error(prefix + json_dump(*error));
}

// The `result` of a tools/call answer; an answer without one counts as an empty result.
Json call_result(const Json& answer) {
    throw_if_error_answer(answer, "MCP tools/call error: ");
    if (!answer.is_object()) return Json::object();
    auto result = answer.find("result");
    return result == answer.end() ? Json::object() : *result;
}

// The text items of the result's content joined; the whole result when there are none.
std::string text_of_call_result(const Json& result) {
    if (result.is_object()) {
        auto content = result.find("content");
        if (content != result.end() && content->is_array()) {
            std::string text;
            for (const Json& item : *content) {
                if (item.value("type", std::string()) == "text") text += item.value("text", std::string());
            }
            if (!text.empty()) return text;
        }
    }
    return json_dump(result);
}

bool is_flagged_as_error(const Json& result) {
    if (!result.is_object()) return false;
    auto flag = result.find("isError");
    return flag != result.end() && *flag == true;
}

}  // namespace

McpClient::McpClient(std::unique_ptr<McpTransport> transport) : transport_(std::move(transport)) {}

Json McpClient::request(const std::string& method, const Json& params) {
    // Read-only calls of one step run on several threads, and one server
    // answers one request at a time. The wait lets the holder, which may need
    // the interpreter lock to finish, go on.
    std::unique_lock<std::mutex> exclusive(in_use_, std::defer_lock);
    {
        InterpreterUnlocked unlocked;
        exclusive.lock();
    }
    int32_t id = next_id_++;
    return transport_->request(method, params, id);
}

void McpClient::connect() {
    transport_->start();
    throw_if_error_answer(request("initialize", initialize_params()), "MCP initialize error: ");
    transport_->notify("notifications/initialized", Json::object());
}

Json McpClient::list_tools() {
    Json answer = request("tools/list", Json::object());
    throw_if_error_answer(answer, "MCP tools/list error: ");
    return answer;
}

ToolResult McpClient::call_tool(const std::string& name, const Json& arguments) {
    Json result = call_result(request("tools/call", Json{{"name", name}, {"arguments", arguments}}));
    return ToolResult{text_of_call_result(result), is_flagged_as_error(result)};
}

}  // namespace tallwick
