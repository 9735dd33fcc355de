// WebSearch: reads the input, then picks Brave or DuckDuckGo by BRAVE_API_KEY on every call.
#include "tools/builtin/web/web_search_tool.hpp"

#include "core/host.hpp"
#include "tools/builtin/web/brave_search.hpp"
#include "tools/builtin/web/duckduckgo_search.hpp"
#include "tools/builtin/io/input_fields.hpp"
#include "tools/builtin/web/network_disabled.hpp"

namespace tallwick {
namespace {

constexpr int32_t kDefaultNumResults = 10;

}  // namespace

// A set key selects Brave even when empty; there is no fallback from a failing
// Brave search to DuckDuckGo.
std::string WebSearchTool::search(const std::string& query, int32_t count) {
    std::optional<std::string> key = web_.library->environment_variable("BRAVE_API_KEY");
    if (!key) return duckduckgo_search(web_, query, count);
    return brave_search(web_, query, count, *key);
}

std::string WebSearchTool::name() const { return "WebSearch"; }

std::string WebSearchTool::description() const {
    return "Searches the web and returns a list of results (title/URL/summary).\n"
           "Uses the Brave Search API if the BRAVE_API_KEY environment variable is set, otherwise falls back to "
           "DuckDuckGo.";
}

Json WebSearchTool::input_schema() const {
    return Json{
        {"type", "object"},
        {"properties",
         {{"query", {{"type", "string"}, {"description", "Search query"}}},
          {"num_results",
           {{"type", "integer"},
            {"description", "Number of results to return (default 10)"},
            {"default", kDefaultNumResults}}}}},
        {"required", Json::array({"query"})},
    };
}

std::string WebSearchTool::call(const Json& input) {
    if (!network_) return kNetworkDisabled;
    std::string query = required_string(input, "query");
    int32_t count = optional_int32(input, "num_results", kDefaultNumResults);
    return unless_interrupted([&] { return search(query, count); },
                              [](const std::string& failure) { return "Error: " + failure; });
}

}  // namespace tallwick
