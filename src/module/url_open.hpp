// urllib.request with one request shape and one time-out: what every HTTP exchange of the module goes through.
#pragma once

#include <optional>
#include <string>

#include <pybind11/pybind11.h>

#include "core/http_client.hpp"

namespace tallwick {

// A urllib Request for `url`, with optional headers (name -> value) and body
// (which makes it a POST unless `method` names another). Needs the interpreter lock.
pybind11::object url_request(const std::string& url, pybind11::dict headers = pybind11::dict(),
                             pybind11::object body = pybind11::none(), const char* method = nullptr);

// Opens a URL (str) or a urllib Request and returns the response object. The
// time-out bounds each wait on the socket; nullopt waits as long as it takes.
// Python failures leave as pybind11::error_already_set. Needs the interpreter lock.
pybind11::object open_url(pybind11::handle url_or_request,
                          std::optional<double> timeout_seconds = kHttpTimeoutSeconds);

}  // namespace tallwick
