// Brave Search API: one JSON request with the subscription key, hits read from web.results.
#include "tools/builtin/web/brave_search.hpp"

#include <algorithm>
#include <vector>

#include <pybind11/pybind11.h>

#include "module/python_errors.hpp"
#include "tools/builtin/web/search_hits.hpp"
#include "module/url_open.hpp"
#include "tools/builtin/web/web_endpoints.hpp"

namespace py = pybind11;

namespace tallwick {
namespace {


std::string text_of(py::handle value) { return py::str(value).cast<std::string>(); }

// repr() without its quotes (and the b prefix of bytes).
std::string repr_body(py::handle value) {
    std::string repr = py::repr(value).cast<std::string>();
    size_t start = repr.find_first_of("'\"") + 1;
    return repr.substr(start, repr.size() - start - 1);
}

// The key as it is, and escaped the way repr() shows it as a str and as the
// latin-1 header bytes the HTTP client sends (as in "Invalid header value").
std::vector<std::string> shapes_of_key(const std::string& key) {
    std::vector<std::string> shapes{key};
    // A key that cannot be shown these ways never appears in them either.
    ignoring_failures([&] {
        py::str text(key);
        shapes.push_back(repr_body(text));
        shapes.push_back(repr_body(text.attr("encode")("latin-1")));
    });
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

std::string request_url(py::module_& parse, const std::string& query, int32_t count) {
    return std::string("https://") + kBraveSearchHost + "/res/v1/web/search?q=" +
           parse.attr("quote")(query).cast<std::string>() + "&count=" + std::to_string(count);
}

// Stops before taking a hit once `count` are written, so the results are
// only iterated as far as needed.
std::string hits_of(py::handle results, int32_t count) {
    std::string hits;
    py::iterator iterator = py::iter(results);
    for (int32_t taken = 0; taken < count; ++taken) {
        py::object hit = py::reinterpret_steal<py::object>(PyIter_Next(iterator.ptr()));
        if (!hit) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        std::string title = text_of(hit.attr("get")("title"));
        std::string url = text_of(hit.attr("get")("url"));
        std::string summary = text_of(hit.attr("get")("description", ""));
        append_hit_block(hits, title, url, summary);
    }
    return hits;
}

}  // namespace

std::string brave_search(const std::string& query, int32_t count, const std::string& key) {
    return unless_interrupted(
        [&] {
            py::module_ parse = py::module_::import("urllib.parse");
            py::module_ json = py::module_::import("json");
            py::dict headers;
            headers["X-Subscription-Token"] = key;
            headers["Accept"] = "application/json";
            UrlAnswer answer = read_url(url_request(request_url(parse, query, count), headers));
            py::object body = answer.body.attr("decode")("utf-8", "replace");
            py::object data = json.attr("loads")(body);
            py::object web = data.attr("get")("web", py::dict());
            py::object results = web.attr("get")("results", py::list());
            return hits_or_no_results(hits_of(results, count));
        },
        [&](const std::string& failure) { return "Error (Brave): " + without_key(failure, key); });
}

}  // namespace tallwick
