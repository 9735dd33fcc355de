// The engine's own answer to a tool call whose arguments were not valid JSON.
#include "engine/invalid_tool_call.hpp"

#include <cstdio>
#include <string>

namespace tallwick {
namespace {

// A text as Python's repr() writes a str, which is how the model has seen
// names and arguments quoted in these reports: single quotes unless the text
// holds one and no double quote, control characters escaped.
std::string quoted(const std::string& text) {
    bool has_single = text.find('\'') != std::string::npos;
    char quote = has_single && text.find('"') == std::string::npos ? '"' : '\'';
    std::string out(1, quote);
    for (unsigned char c : text) {
        if (c == '\\' || c == static_cast<unsigned char>(quote)) {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + quote;
}

// A member of the report's input as text; "" when absent.
std::string member_text(const Json& input, const char* key) {
    if (!input.is_object()) return "";
    auto found = input.find(key);
    if (found == input.end()) return "";
    return found->is_string() ? found->get<std::string>() : json_dump(*found);
}

}  // namespace

std::optional<ToolResult> invalid_call_answer(const ToolCall& call) {
    if (call.name != kInvalidToolCall) return std::nullopt;
    return ToolResult{"Error: the arguments of the call to " + quoted(member_text(call.input, "name")) +
                          " are not valid JSON (" + member_text(call.input, "error") +
                          "); nothing was run. Arguments received: " + quoted(member_text(call.input, "arguments")),
                      true};
}

}  // namespace tallwick
