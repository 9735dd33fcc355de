// WebFetch: a GET with a 30-second time-out and a body limit, HTML reduced to text, long text cut with a note.
#include "tools/builtin/web/web_fetch_tool.hpp"

#include <functional>

#include "core/host.hpp"
#include "tools/builtin/io/input_fields.hpp"
#include "tools/builtin/io/long_read_check.hpp"
#include "tools/builtin/web/html_text.hpp"
#include "tools/builtin/web/network_disabled.hpp"
#include "tools/builtin/web/url_scheme.hpp"

namespace tallwick {
namespace {

constexpr int32_t kDefaultMaxLength = 20000;

// "None" when the header is missing; empty when the headers cannot be asked.
std::string content_type_of(const HttpAnswer& answer) {
    return unless_interrupted([&] { return answer.header("Content-Type").value_or("None"); },
                              [](const std::string&) { return std::string(); });
}

// Undecodable bytes become replacement marks; a body without a usable decode
// is taken byte for byte.
std::string text_of_body(const std::string& body) {
    return unless_interrupted([&] { return decode_utf8(body, Utf8Errors::Replace); },
                              [&](const std::string&) { return body; });
}

// Without a content type there is nothing to rule HTML out. The match is
// case-sensitive on purpose: TEXT/HTML stays as it came.
bool is_html(const std::string& content_type) {
    return content_type.empty() || content_type.find("html") != std::string::npos;
}

// What a fetched page gives the model, and whether its body was cut at the limit.
struct PageText {
    std::string text;
    bool cut = false;
};

bool is_utf8_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// A body cut at the limit may end inside a character: that part goes, rather
// than become a replacement mark.
void drop_split_character(std::string& body) {
    size_t lead = body.size();
    while (lead > 0 && body.size() - lead < 3 && is_utf8_continuation(body[lead - 1])) --lead;
    if (lead == 0) return;
    unsigned char byte = static_cast<unsigned char>(body[lead - 1]);
    size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    if (body.size() - (lead - 1) < length) body.resize(lead - 1);
}

// The conversion runs without the interpreter lock, stopping for a cancel or Ctrl-C.
std::string html_as_text(const std::string& page) {
    LongReadCheck check;
    std::function<void()> check_now = [&] { check(); };
    InterpreterUnlocked unlocked;
    return html_to_text(page, check_now);
}

PageText fetch_as_text(const WebAccess& web, const std::string& url) {
    HttpRequest request = web.request_to(url);
    HttpAnswer answer =
        web.http->fetch(request, kHttpTimeoutSeconds, Deadline(), current_cancellation(), web.max_body_bytes);
    if (answer.cut) drop_split_character(answer.body);
    std::string content_type = content_type_of(answer);
    std::string text = text_of_body(answer.body);
    answer.body = std::string();
    return {is_html(content_type) ? html_as_text(text) : std::move(text), answer.cut};
}

// The cut moves back to the start of a character it would split, so the model
// never sees half a character; a negative limit keeps everything.
std::string truncated(std::string text, int32_t max_length) {
    size_t cut = max_length < 0 ? text.size() : static_cast<size_t>(max_length);
    while (cut > 0 && cut < text.size() && is_utf8_continuation(text[cut])) --cut;
    text.resize(cut);
    return text + "\n\n[...truncated at " + std::to_string(max_length) + " chars]";
}

}  // namespace

std::string WebFetchTool::name() const { return "WebFetch"; }

std::string WebFetchTool::description() const {
    return "Fetches the contents of a web page from a URL and returns it as text.\n"
           "HTML is converted to plain text by stripping tags. Timeout: 30 seconds.";
}

Json WebFetchTool::input_schema() const {
    return Json{
        {"type", "object"},
        {"properties",
         {{"url", {{"type", "string"}, {"description", "URL to fetch"}}},
          {"max_length",
           {{"type", "integer"},
            {"description", "Maximum number of characters to return (default 20000)"},
            {"default", kDefaultMaxLength}}}}},
        {"required", Json::array({"url"})},
    };
}

std::string WebFetchTool::call(const Json& input) {
    if (!network_) return kNetworkDisabled;
    std::string url = required_string(input, "url");
    int32_t max_length = optional_int32(input, "max_length", kDefaultMaxLength);
    // The opener would read file: URLs too (a file of the host, past any
    // workspace), and ftp:, data: and whatever an installed handler knows.
    std::optional<std::string> scheme = url_scheme(url);
    if (scheme && *scheme != "http" && *scheme != "https") return "Error: Unsupported URL scheme: " + *scheme;
    return unless_interrupted(
        [&] {
            auto [text, cut] = fetch_as_text(web_, url);
            if (static_cast<int64_t>(max_length) < static_cast<int64_t>(text.size())) {
                // Its note says enough: the model has less than it asked for either way.
                text = truncated(std::move(text), max_length);
            } else if (cut) {
                text += "\n\n[...response cut at " + std::to_string(web_.max_body_bytes) + " bytes]";
            }
            return text.empty() ? std::string("(empty response)") : text;
        },
        [](const std::string& failure) { return "Error: " + failure; });
}

}  // namespace tallwick
