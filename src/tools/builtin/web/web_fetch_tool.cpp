// WebFetch: urlopen with a 30-second time-out, HTML reduced to text, long text cut with a note.
#include "tools/builtin/web/web_fetch_tool.hpp"

#include <pybind11/pybind11.h>

#include <optional>

#include "module/python_errors.hpp"
#include "module/url_open.hpp"
#include "tools/builtin/io/input_fields.hpp"
#include "tools/builtin/web/network_disabled.hpp"

namespace py = pybind11;

namespace tallwick {
namespace {

constexpr int32_t kDefaultMaxLength = 20000;

// "None" when the header is missing; empty when the headers cannot be asked.
std::string content_type_of(py::handle headers) {
    return unless_interrupted([&] { return py::str(headers.attr("get")("Content-Type")).cast<std::string>(); },
                              [](const std::string&) { return std::string(); });
}

// Undecodable bytes become replacement marks; a body without a usable decode
// is taken byte for byte.
std::string text_of_body(py::handle body) {
    return unless_interrupted([&] { return body.attr("decode")("utf-8", "replace").cast<std::string>(); },
                              [&](const std::string&) { return body.cast<std::string>(); });
}

// Without a content type there is nothing to rule HTML out. The match is
// case-sensitive on purpose: TEXT/HTML stays as it came.
bool is_html(const std::string& content_type) {
    return content_type.empty() || content_type.find("html") != std::string::npos;
}

std::string html_to_text(const std::string& page) {
    py::module_ re = py::module_::import("re");
    py::module_ html = py::module_::import("html");
    long flags = re.attr("DOTALL").cast<long>() | re.attr("IGNORECASE").cast<long>();
    // count and flags go by keyword: passed positionally, re.sub warns on Python 3.13
    // and later versions refuse them.
    py::object text = re.attr("sub")(R"re(<(script|style)[\s\S]*?</(script|style)>)re", " ", page,
                                     py::arg("count") = 0, py::arg("flags") = flags);
    text = re.attr("sub")("<[^>]+>", " ", text);
    text = html.attr("unescape")(text);
    text = re.attr("sub")(R"re(\s+)re", " ", text);
    return text.attr("strip")().cast<std::string>();
}

// urllib itself would open file:, ftp: and data: URLs, and any scheme an
// installed opener knows: a file of the host, read past the workspace. The
// scheme is the one urllib finds (lower-cased, after stripping what it
// strips), so no spelling of a URL reaches another handler; a URL without one
// fails here as urlopen would fail on it.
std::optional<std::string> unsupported_scheme(py::handle request) {
    std::string scheme = request.attr("type").cast<std::string>();
    if (scheme == "http" || scheme == "https") return std::nullopt;
    return "Error: Unsupported URL scheme: " + scheme;
}

std::string fetch_as_text(py::object request) {
    UrlAnswer answer = read_url(std::move(request));
    std::string content_type = content_type_of(answer.headers);
    std::string text = text_of_body(answer.body);
    return is_html(content_type) ? html_to_text(text) : text;
}

bool is_utf8_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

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
    py::gil_scoped_acquire gil;
    return unless_interrupted(
        [&] {
            py::object request = url_request(url);
            if (std::optional<std::string> refusal = unsupported_scheme(request)) return *refusal;
            std::string text = fetch_as_text(std::move(request));
            if (static_cast<int64_t>(max_length) < static_cast<int64_t>(text.size())) {
                text = truncated(std::move(text), max_length);
            }
            return text.empty() ? std::string("(empty response)") : text;
        },
        [](const std::string& failure) { return "Error: " + failure; });
}

}  // namespace tallwick
