// WebSearch: reads the input, then picks Brave or DuckDuckGo by BRAVE_API_KEY on every call.
#include "tools/builtin/web/web_search_tool.hpp"

#include <pybind11/pybind11.h>

#include "module/python_errors.hpp"
#include "tools/builtin/web/brave_search.hpp"
#include "tools/builtin/web/duckduckgo_search.hpp"
#include "tools/builtin/io/input_fields.hpp"
#include "tools/builtin/web/network_disabled.hpp"

namespace py = pybind11;

namespace tallwick {
namespace {

constexpr int32_t kDefaultNumResults = 10;

// A set key selects Brave even when empty; there is no fallback from a failing
// Brave search to DuckDuckGo.
std::string search(const std::string& query, int32_t count) {
    py::object key = py::module_::import("os").attr("environ").attr("get")("BRAVE_API_KEY");
    if (key.is_none()) return duckduckgo_search(query, count);
    return brave_search(query, count, key.cast<std::string>());
}

}  // namespace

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
    py::gil_scoped_acquire gil;
    return unless_interrupted([&] { return search(query, count); },
                              [](const std::string& failure) { return "Error: " + failure; });
}

}  // namespace tallwick
