// A urllib redirect handler that stays within the origin asked: others refused and recorded, 307 and 308 repeated whole.
#include "module/python_http_redirects.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace tallwick {
namespace {

// "scheme://host:port", the port spelled out even where it is the scheme's own.
std::string origin_of(py::handle url) {
    py::object parts = py::module_::import("urllib.parse").attr("urlsplit")(url);
    std::string scheme = parts.attr("scheme").cast<std::string>();
    py::object host = parts.attr("hostname");
    py::object port = parts.attr("port");
    std::string host_text = host.is_none() ? "" : host.cast<std::string>();
    if (host_text.find(':') != std::string::npos) host_text = "[" + host_text + "]";
    std::string port_text;
    if (!port.is_none()) {
        port_text = std::to_string(port.cast<int>());
    } else if (scheme == "http") {
        port_text = "80";
    } else if (scheme == "https") {
        port_text = "443";
    }
    return scheme + "://" + host_text + (port_text.empty() ? "" : ":" + port_text);
}

// The request again at `new_url`, with its method, headers and body.
py::object repeated_request(py::handle request, py::handle new_url) {
    return py::module_::import("urllib.request")
        .attr("Request")(new_url, "data"_a = request.attr("data"), "headers"_a = request.attr("headers"),
                         "origin_req_host"_a = request.attr("origin_req_host"), "unverifiable"_a = true,
                         "method"_a = request.attr("get_method")());
}

}  // namespace

py::object same_origin_opener(std::shared_ptr<RedirectRefusal> refusal) {
    py::module_ urllib_request = py::module_::import("urllib.request");
    py::object handler = urllib_request.attr("HTTPRedirectHandler")();
    // The standard decision comes from a handler of its own: the one in the
    // opener holds this function, which must not hold it back (a cycle the
    // collector cannot see through).
    py::object standard = urllib_request.attr("HTTPRedirectHandler")().attr("redirect_request");
    handler.attr("redirect_request") = py::cpp_function(
        [refusal, standard](py::object request, py::object answer, py::object code, py::object reason,
                            py::object headers, py::object new_url) -> py::object {
            std::string target = origin_of(new_url);
            if (target != origin_of(request.attr("full_url"))) {
                refusal->origin = target;
                return py::none();  // the opener then raises the redirect as an HTTPError
            }
            int status = code.cast<int>();
            if (status == 307 || status == 308) return repeated_request(request, new_url);
            return standard(request, answer, code, reason, headers, new_url);
        });
    return urllib_request.attr("build_opener")(handler);
}

}  // namespace tallwick
