// Every HTTP request the engine makes goes through here: urllib.request.urlopen with one time-out.
#pragma once

#include <optional>
#include <string>

#include <pybind11/pybind11.h>

namespace tallwick {

inline constexpr double kHttpTimeoutSeconds = 30.0;

// A urllib Request for `url`, with optional headers (name -> value) and body
// (which makes it a POST unless `method` names another). Needs the interpreter lock.
pybind11::object url_request(const std::string& url, pybind11::dict headers = pybind11::dict(),
                             pybind11::object body = pybind11::none(), const char* method = nullptr);

// Opens a URL (str) or a urllib Request and returns the response object. The
// time-out bounds each wait on the socket; nullopt waits as long as it takes.
// Python failures leave as pybind11::error_already_set. Needs the interpreter lock.
pybind11::object open_url(pybind11::handle url_or_request,
                          std::optional<double> timeout_seconds = kHttpTimeoutSeconds);

// A whole answer: the body as bytes, and the response's headers.
struct UrlAnswer {
    pybind11::object body;
    pybind11::object headers;
};

// Opens and reads to the end on a thread of its own, so that a cancelled step
// stops waiting at once (Cancelled) and leaves the request to end by itself.
// Needs the interpreter lock.
UrlAnswer read_url(pybind11::object url_or_request, double timeout_seconds = kHttpTimeoutSeconds);

}  // namespace tallwick
