// DuckDuckGo HTML page: one GET with a browser's headers, hits cut out of the markup by pattern.
#include "tools/builtin/web/duckduckgo_search.hpp"

#include <algorithm>

#include <pybind11/pybind11.h>

#include "module/python_errors.hpp"
#include "tools/builtin/web/search_hits.hpp"
#include "module/url_open.hpp"
#include "tools/builtin/web/web_endpoints.hpp"

namespace py = pybind11;

namespace tallwick {
namespace {


constexpr const char* kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36";

constexpr const char* kTitlePattern = R"re(class="result__a"[^>]*>([\s\S]*?)</a>)re";
constexpr const char* kUrlPattern = R"re(class="result__url"[^>]*>\s*([\s\S]*?)</(?:span|a)>)re";
constexpr const char* kSummaryPattern = R"re(class="result__snippet"[^>]*>([\s\S]*?)</(?:span|a)>)re";

// Tags become spaces and the ends are trimmed; a field that cannot be cleaned
// is left empty rather than failing the whole search.
std::string cleaned(py::handle tag, py::handle field) {
    return unless_interrupted([&] { return tag.attr("sub")(" ", field).attr("strip")().cast<std::string>(); },
                              [](const std::string&) { return std::string(); });
}

// The i-th field of a list that may be shorter than the titles.
std::string cleaned_at(py::handle tag, const py::list& fields, size_t i) {
    return i < fields.size() ? cleaned(tag, fields[i]) : std::string();
}

std::string fetch_page(const std::string& query) {
    py::module_ parse = py::module_::import("urllib.parse");
    std::string url = std::string("https://") + kDuckDuckGoHtmlHost + "/html/?q=" +
                      parse.attr("quote_plus")(query).cast<std::string>();
    py::dict headers;
    headers["User-Agent"] = kUserAgent;
    headers["Accept-Language"] = "en-US,en;q=0.9";
    UrlAnswer answer = read_url(url_request(url, headers));
    return answer.body.attr("decode")("utf-8", "replace").cast<std::string>();
}

// Titles, URLs and summaries are paired by position, as the page lists them.
std::string hits_of(const std::string& page, int32_t count) {
    py::module_ re = py::module_::import("re");
    py::list titles = re.attr("findall")(kTitlePattern, page);
    py::list urls = re.attr("findall")(kUrlPattern, page);
    py::list summaries = re.attr("findall")(kSummaryPattern, page);
    py::object tag = re.attr("compile")("<[^>]+>");

    std::string hits;
    int64_t wanted = std::min<int64_t>(static_cast<int64_t>(titles.size()), count);
    for (size_t i = 0; static_cast<int64_t>(i) < wanted; ++i) {
        std::string title = cleaned(tag, titles[i]);
        std::string url = cleaned_at(tag, urls, i);
        std::string summary = cleaned_at(tag, summaries, i);
        if (!title.empty() || !url.empty()) append_hit_block(hits, title, url, summary);
    }
    return hits;
}

}  // namespace

std::string duckduckgo_search(const std::string& query, int32_t count) {
    return unless_interrupted([&] { return hits_or_no_results(hits_of(fetch_page(query), count)); },
                              [](const std::string& failure) { return "Error (DuckDuckGo): " + failure; });
}

}  // namespace tallwick
