// HTTP through the interpreter's urllib, one place for the request shape and the time-out.
#include "module/url_open.hpp"

namespace py = pybind11;

namespace tallwick {

py::object url_request(const std::string& url, py::dict headers, py::object body) {
    py::module_ urllib_request = py::module_::import("urllib.request");
    return urllib_request.attr("Request")(py::str(url), body, headers);
}

py::object open_url(py::handle url_or_request, double timeout_seconds) {
    py::module_ urllib_request = py::module_::import("urllib.request");
    return urllib_request.attr("urlopen")(url_or_request, py::none(), timeout_seconds);
}

}  // namespace tallwick
