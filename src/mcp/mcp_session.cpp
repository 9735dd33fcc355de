// The MCP session: requests sent under a time limit, answers matched by id, the server's own requests answered.
#include "mcp/mcp_session.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <utility>

#include "core/cancellation.hpp"
#include "core/host.hpp"
#include "mcp/call_result.hpp"
#include "mcp/json_rpc.hpp"
#include "mcp/mcp_errors.hpp"
#include "mcp/protocol_version.hpp"

namespace tallwick {
namespace {

constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;
// Notifications and replies take no longer than this, however long requests may take.
constexpr double kNoticeSeconds = 5.0;

Json initialize_params(bool with_elicitation) {
    Json capabilities = Json::object();
    if (with_elicitation) capabilities["elicitation"] = Json::object();
    return Json{{"protocolVersion", kOfferedProtocolVersion},
                {"capabilities", std::move(capabilities)},
                {"clientInfo", {{"name", "tallwick"}, {"version", "0.1.0"}}}};
}

const Json& result_of(const Json& answer) {
    static const Json kNone = Json::object();
    if (!answer.is_object()) return kNone;
    auto result = answer.find("result");
    return result != answer.end() && result->is_object() ? *result : kNone;
}

// `result.protocolVersion` of an initialize answer; it must be one this client speaks.
std::string chosen_protocol_version(const Json& answer) {
    auto version = result_of(answer).find("protocolVersion");
    if (version == result_of(answer).end() || !version->is_string()) {
        throw std::runtime_error("MCP initialize error: the answer names no protocol version");
    }
    require_spoken_protocol_version(version->get<std::string>());
    return version->get<std::string>();
}

bool tool_changes_announced(const Json& answer) {
    const Json& result = result_of(answer);
    auto capabilities = result.find("capabilities");
    if (capabilities == result.end() || !capabilities->is_object()) return false;
    auto tools = capabilities->find("tools");
    return tools != capabilities->end() && tools->is_object() && tools->value("listChanged", false) == true;
}

// "60" for 60.0, "0.5" for 0.5: the shortest text that reads back as the same number.
std::string seconds_text(double seconds) {
    char text[32];
    auto [end, error] = std::to_chars(text, text + sizeof text, seconds);
    return error == std::errc() ? std::string(text, end) : std::to_string(seconds);
}

}  // namespace

McpSession::McpSession(std::unique_ptr<McpTransport> transport, SessionSettings settings)
    : transport_(std::move(transport)), settings_(std::move(settings)) {}

template <typename Body>
auto McpSession::masked(Body&& body) -> decltype(body()) {
    try {
        return body();
    } catch (...) {
        settings_.mask.rethrow(std::current_exception());
    }
}

void McpSession::connect() {
    masked([&] {
        std::unique_lock<std::mutex> turn = take_turn();
        transport_->start();
        initialize();
    });
}

void McpSession::initialize() {
    Json answer = exchange("initialize", initialize_params(static_cast<bool>(settings_.elicitation)));
    throw_if_error_answer(answer, "initialize");
    transport_->use_protocol_version(chosen_protocol_version(answer));
    announces_tool_changes_ = tool_changes_announced(answer);
    send_without_answer(notification_message("notifications/initialized", Json::object()));
    transport_->on_initialized(Deadline::after(settings_.timeout));
}

std::vector<Json> McpSession::list_tools() {
    return masked([&] { return listing(); });
}

std::vector<Json> McpSession::listing() {
    std::vector<Json> tools;
    std::vector<std::string> cursors_seen;
    Json params = Json::object();
    for (;;) {
        Json answer = request("tools/list", params);
        throw_if_error_answer(answer, "tools/list");
        const Json& result = result_of(answer);
        auto listed = result.find("tools");
        if (listed != result.end()) {
            for (const Json& tool : *listed) tools.push_back(tool);
        }
        auto cursor = result.find("nextCursor");
        if (cursor == result.end() || !cursor->is_string()) return tools;
        // A server handing out a cursor twice would have this client list for ever.
        if (std::find(cursors_seen.begin(), cursors_seen.end(), *cursor) != cursors_seen.end()) {
            throw std::runtime_error("MCP tools/list error: the server repeated the cursor " + json_dump(*cursor));
        }
        cursors_seen.push_back(cursor->get<std::string>());
        params = Json{{"cursor", *cursor}};
    }
}

ToolResult McpSession::call_tool(const std::string& name, const Json& arguments) {
    return masked([&] {
        ToolResult result = tool_result_of_answer(request("tools/call", Json{{"name", name}, {"arguments", arguments}}));
        result.text = settings_.mask(std::move(result.text));
        return result;
    });
}

void McpSession::handle_arrived() {
    require_open();
    std::unique_lock<std::mutex> turn = take_turn();
    while (std::optional<Json> message = transport_->receive_ready()) handle_unrequested(*message);
}

bool McpSession::take_tools_changed() { return std::exchange(tools_changed_, false); }

void McpSession::close() noexcept {
    if (closed_) return;
    closed_ = true;
    transport_->close();
}

void McpSession::require_open() const {
    if (closed_) throw std::runtime_error("server '" + settings_.server_name + "' is closed");
}

std::string McpSession::timed_out_text() const {
    return "Timed out after " + seconds_text(settings_.timeout.value_or(0.0)) + " s";
}

// Read-only calls of one step may run on several threads, and one server
// answers one request at a time. The wait lets the holder, which may need the
// interpreter lock to finish, go on.
std::unique_lock<std::mutex> McpSession::take_turn() {
    std::unique_lock<std::mutex> turn(in_use_, std::defer_lock);
    InterpreterUnlocked unlocked;
    turn.lock();
    return turn;
}

Json McpSession::request(const std::string& method, const Json& params) {
    std::unique_lock<std::mutex> turn = take_turn();
    return exchange(method, params);
}

Json McpSession::exchange(const std::string& method, const Json& params) {
    require_open();
    Deadline deadline = Deadline::after(settings_.timeout);
    int32_t id = next_id_++;
    try {
        send_request(request_message(method, params, id), deadline);
        return await_answer(id, deadline.later_by(transport_->time_signing_in()));
    } catch (const DeadlinePassed&) {
        // The server may still be working on it; a late answer is skipped by its id.
        if (method != "initialize") cancel(id, timed_out_text());
        throw std::runtime_error(timed_out_text());
    } catch (const Cancelled& cancelled) {
        // The step no longer wants the answer; a late one is skipped the same way.
        if (method != "initialize") cancel(id, cancelled.what());
        throw;
    }
}

// A server that forgot the session is introduced to a new one, once, and asked again.
void McpSession::send_request(const Json& message, const Deadline& deadline) {
    try {
        transport_->send(message, deadline);
    } catch (const SessionExpired&) {
        if (message.at("method") == "initialize") throw;
        initialize();
        transport_->send(message, deadline);
    }
}

Json McpSession::await_answer(int32_t id, Deadline deadline) {
    for (;;) {
        Json message = transport_->receive(deadline);
        if (classify_incoming(message, id) == Incoming::AnswerToRequest) return message;
        deadline = deadline.later_by(handle_unrequested(message));
    }
}

Deadline::Clock::duration McpSession::handle_unrequested(const Json& message) {
    switch (classify_incoming(message, 0)) {
        case Incoming::ServerRequest:
            return answer_server_request(message);
        case Incoming::Notification:
            if (method_of(message) == "notifications/tools/list_changed") tools_changed_ = true;
            break;
        case Incoming::AnswerToRequest:
        case Incoming::Unrelated:
            break;
    }
    return Deadline::Clock::duration::zero();
}

// The server waits for this reply before it goes on, so it is sent at once.
Deadline::Clock::duration McpSession::answer_server_request(const Json& server_request) {
    auto started = Deadline::Clock::now();
    std::string method = method_of(server_request);
    if (method == "ping") {
        send_without_answer(result_reply(server_request, Json::object()));
    } else if (method == "elicitation/create" && settings_.elicitation) {
        send_without_answer(reply_to_elicitation(server_request));
        return Deadline::Clock::now() - started;
    } else {
        send_without_answer(error_reply(server_request, kMethodNotFound, "Method not found"));
    }
    return Deadline::Clock::duration::zero();
}

// A handler that fails tells the server so, and the server decides what its tool makes of it.
Json McpSession::reply_to_elicitation(const Json& server_request) {
    try {
        return result_reply(server_request, elicitation_result(settings_.elicitation, server_request.value("params", Json())));
    } catch (const std::invalid_argument& refusal) {
        return error_reply(server_request, kInvalidParams, refusal.what());
    } catch (...) {
        FailureDescription failure = describe_failure(std::current_exception());
        if (failure.must_propagate) throw;
        // One line names the failure; a traceback is this host's own business.
        std::string text = failure.unknown ? "elicitation failed" : failure.brief;
        return error_reply(server_request, kInternalError, text);
    }
}

void McpSession::cancel(int32_t id, const std::string& reason) {
    send_without_answer(notification_message("notifications/cancelled", Json{{"requestId", id}, {"reason", reason}}));
}

void McpSession::send_without_answer(const Json& message) {
    Deadline deadline = Deadline::after(settings_.timeout).at_most(Deadline::after(kNoticeSeconds));
    try {
        transport_->send(message, deadline);
    } catch (...) {
        if (describe_failure(std::current_exception()).must_propagate) throw;
    }
}

}  // namespace tallwick
