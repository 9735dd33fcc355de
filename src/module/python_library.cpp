// HostLibrary over Python's standard library, so that the web tools read pages and answers as Python reads them.
#include "module/python_library.hpp"

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace tallwick {
namespace {

// Hands each request to a Python standard module and brings the answer back as C++ values. Every
// override takes the interpreter lock, imports its module at the call and converts the result
// before letting the lock go, so callers need not hold it. Nothing is kept between calls, and an
// exception raised in Python reaches the caller as pybind11::error_already_set.
std::string text_of(py::handle value) { return py::str(value).cast<std::string>(); }

class PythonLibrary final : public HostLibrary {
public:
    std::string without_tags(const std::string& text) override {
        py::gil_scoped_acquire lock;
        py::module_ re = py::module_::import("re");
        // A tag becomes a space rather than nothing, so that the words around it stay apart:
        // "one<br>two" gives "one two".
        return re.attr("sub")("<[^>]+>", " ", text).attr("strip")().cast<std::string>();
    }

    std::vector<std::string> find_all(const char* pattern, const std::string& text) override {
        py::gil_scoped_acquire lock;
        std::vector<std::string> found;
        // findall yields strings only while the pattern has at most one group; with two or more it
        // yields tuples, and the cast throws.
        for (py::handle match : py::module_::import("re").attr("findall")(pattern, text)) {
            found.push_back(match.cast<std::string>());
        }
        return found;
    }

    std::string quote(const std::string& text, Quoting quoting) override {
        py::gil_scoped_acquire lock;
        // "a b/c" becomes "a%20b/c" with quote and "a+b%2Fc" with quote_plus.
        const char* function = quoting == Quoting::KeepSlash ? "quote" : "quote_plus";
        return py::module_::import("urllib.parse").attr(function)(text).cast<std::string>();
    }

    std::optional<std::string> environment_variable(const std::string& name) override {
        py::gil_scoped_acquire lock;
        py::object value = py::module_::import("os").attr("environ").attr("get")(name);
        if (value.is_none()) return std::nullopt;
        return value.cast<std::string>();
    }

    // Stops before taking a hit once `count` are taken, so the results are
    // only iterated as far as needed.
    std::vector<SearchHit> json_search_hits(const std::string& answer, int32_t count) override {
        py::gil_scoped_acquire lock;
        py::object data = py::module_::import("json").attr("loads")(answer);
        py::object web = data.attr("get")("web", py::dict());
        py::object results = web.attr("get")("results", py::list());
        std::vector<SearchHit> hits;
        py::iterator iterator = py::iter(results);
        for (int32_t taken = 0; taken < count; ++taken) {
            // PyIter_Next gives a new reference, hence the steal, and returns null both at the end
            // and on an error: only a pending exception tells them apart.
            py::object hit = py::reinterpret_steal<py::object>(PyIter_Next(iterator.ptr()));
            if (!hit) {
                if (PyErr_Occurred()) throw py::error_already_set();
                break;
            }
            std::string title = text_of(hit.attr("get")("title"));
            std::string url = text_of(hit.attr("get")("url"));
            std::string summary = text_of(hit.attr("get")("description", ""));
            hits.push_back({std::move(title), std::move(url), std::move(summary)});
        }
        return hits;
    }
};

}  // namespace

std::shared_ptr<HostLibrary> python_library() { return std::make_shared<PythonLibrary>(); }

}  // namespace tallwick
