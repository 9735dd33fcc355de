// HTTP through the interpreter's urllib, one place for the request shape and the time-out.
#include "module/url_open.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace tallwick {

py::object url_request(const std::string& url, py::dict headers, py::object body, const char* method) {
    py::module_ urllib_request = py::module_::import("urllib.request");
    py::object chosen_method = method ? py::object(py::str(method)) : py::object(py::none());
    return urllib_request.attr("Request")(py::str(url), body, headers, "method"_a = chosen_method);
}

py::object open_url(py::handle url_or_request, std::optional<double> timeout_seconds) {
    py::module_ urllib_request = py::module_::import("urllib.request");
    py::object timeout = timeout_seconds ? py::object(py::float_(*timeout_seconds)) : py::object(py::none());
    return urllib_request.attr("urlopen")(url_or_request, py::none(), timeout);
}

}  // namespace tallwick
