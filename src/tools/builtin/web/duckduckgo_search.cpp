// DuckDuckGo HTML page: one GET with a browser's headers, hits cut out of the markup by pattern.
#include "tools/builtin/web/duckduckgo_search.hpp"

#include <algorithm>
#include <vector>

#include "core/host.hpp"
#include "tools/builtin/web/search_hits.hpp"
#include "tools/builtin/web/web_endpoints.hpp"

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
std::string cleaned(HostLibrary& library, const std::string& field) {
    return unless_interrupted([&] { return library.without_tags(field); },
                              [](const std::string&) { return std::string(); });
}

// The i-th field of a list that may be shorter than the titles.
std::string cleaned_at(HostLibrary& library, const std::vector<std::string>& fields, size_t i) {
    return i < fields.size() ? cleaned(library, fields[i]) : std::string();
}

std::string fetch_page(const WebAccess& web, const std::string& query) {
    std::string url = std::string("https://") + kDuckDuckGoHtmlHost + "/html/?q=" +
                      web.library->quote(query, HostLibrary::Quoting::FormField);
    HttpRequest request = web.request_to(std::move(url));
    request.headers = {{"User-Agent", kUserAgent}, {"Accept-Language", "en-US,en;q=0.9"}};
    HttpAnswer answer =
        web.http->fetch(request, kHttpTimeoutSeconds, Deadline(), current_cancellation(), web.max_body_bytes);
    return decode_utf8(answer.body, Utf8Errors::Replace);
}

// Titles, URLs and summaries are paired by position, as the page lists them.
std::string hits_of(HostLibrary& library, const std::string& page, int32_t count) {
    std::vector<std::string> titles = library.find_all(kTitlePattern, page);
    std::vector<std::string> urls = library.find_all(kUrlPattern, page);
    std::vector<std::string> summaries = library.find_all(kSummaryPattern, page);

    std::string hits;
    int64_t wanted = std::min<int64_t>(static_cast<int64_t>(titles.size()), count);
    for (size_t i = 0; static_cast<int64_t>(i) < wanted; ++i) {
        std::string title = cleaned(library, titles[i]);
        std::string url = cleaned_at(library, urls, i);
        std::string summary = cleaned_at(library, summaries, i);
        if (!title.empty() || !url.empty()) append_hit_block(hits, title, url, summary);
    }
    return hits;
}

}  // namespace

std::string duckduckgo_search(const WebAccess& web, const std::string& query, int32_t count) {
    return unless_interrupted(
        [&] { return hits_or_no_results(hits_of(*web.library, fetch_page(web, query), count)); },
        [](const std::string& failure) { return "Error (DuckDuckGo): " + failure; });
}

}  // namespace tallwick
