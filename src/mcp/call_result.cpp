// Reading a tools/call answer into the text and error flag the model sees.
#include "mcp/call_result.hpp"

#include <stdexcept>

#include "mcp/mcp_errors.hpp"

namespace tallwick {
namespace {

// The `result` of an answer; an answer without one counts as an empty result.
Json call_result(const Json& answer) {
    throw_if_error_answer(answer, "tools/call");
    if (!answer.is_object()) return Json::object();
    auto result = answer.find("result");
    return result == answer.end() ? Json::object() : *result;
}

std::string joined_text_items(const Json& result) {
    std::string text;
    if (!result.is_object()) return text;
    auto content = result.find("content");
    if (content == result.end() || !content->is_array()) return text;
    for (const Json& item : *content) {
        if (item.value("type", std::string()) == "text") text += item.value("text", std::string());
    }
    return text;
}

bool is_flagged_as_error(const Json& result) {
    if (!result.is_object()) return false;
    auto flag = result.find("isError");
    return flag != result.end() && *flag == true;
}

// Without text, the structured result says what the call produced; failing
// that, the whole result does.
std::string text_without_text_items(const Json& result) {
    if (result.is_object()) {
        auto structured = result.find("structuredContent");
        if (structured != result.end() && !structured->is_null()) return json_dump(*structured);
    }
    return json_dump(result);
}

}  // namespace

ToolResult tool_result_of_answer(const Json& answer) {
    Json result = call_result(answer);
    std::string text = joined_text_items(result);
    if (text.empty()) text = text_without_text_items(result);
    return ToolResult{std::move(text), is_flagged_as_error(result)};
}

}  // namespace tallwick
