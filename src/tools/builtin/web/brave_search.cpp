// Brave Search API: one JSON request with the subscription key, hits read from web.results.
#include "tools/builtin/web/brave_search.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/host.hpp"
#include "core/json_depth.hpp"
#include "tools/builtin/web/search_hits.hpp"
#include "tools/builtin/web/web_endpoints.hpp"

namespace tallwick {
namespace {

// The key as it is, and in every form a failure may quote it.
std::vector<std::string> shapes_of_key(const std::string& key) {
    std::vector<std::string> shapes{key};
    for (std::string& form : quoted_forms(key)) shapes.push_back(std::move(form));
    // Longest first, so a shorter shape never breaks up a longer one.
    std::sort(shapes.begin(), shapes.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    return shapes;
}

std::string without_key(std::string text, const std::string& key) {
    if (key.empty()) return text;
    static const std::string kMask = "[BRAVE_API_KEY]";
    for (const std::string& shape : shapes_of_key(key)) {
        if (shape.empty()) continue;
        for (size_t at = text.find(shape); at != std::string::npos; at = text.find(shape, at + kMask.size())) {
            text.replace(at, shape.size(), kMask);
        }
    }
    return text;
}

HttpRequest search_request(const WebAccess& web, const std::string& query, int32_t count, const std::string& key) {
    std::string url = std::string("https://") + kBraveSearchHost + "/res/v1/web/search?q=" +
                      web.library->quote(query, HostLibrary::Quoting::KeepSlash) + "&count=" + std::to_string(count);
    HttpRequest request = web.request_to(std::move(url));
    request.headers = {{"X-Subscription-Token", key}, {"Accept", "application/json"}};
    return request;
}

}  // namespace

std::string brave_search(const WebAccess& web, const std::string& query, int32_t count, const std::string& key) {
    return unless_interrupted(
        [&] {
            HttpAnswer answer = web.http->fetch(search_request(web, query, count, key), kHttpTimeoutSeconds,
                                                Deadline(), current_cancellation(), web.max_body_bytes);
            std::string text = decode_utf8(answer.body, Utf8Errors::Replace);
            // The host's reader recurses once per level and would give up far deeper, with a stack to match.
            if (nests_deeper_than(text, kMaxJsonDepth)) {
                throw std::runtime_error("answer nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
            }
            std::string hits;
            for (const SearchHit& hit : web.library->json_search_hits(text, count)) {
                append_hit_block(hits, hit.title, hit.url, hit.summary);
            }
            return hits_or_no_results(hits);
        },
        [&](const std::string& failure) { return "Error (Brave): " + without_key(failure, key); });
}

}  // namespace tallwick
