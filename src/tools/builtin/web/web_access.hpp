// What the web tools reach the web and read its pages with: the host's HTTP client and library.
#pragma once

#include <memory>

#include "core/host_library.hpp"
#include "core/http_client.hpp"

namespace tallwick {

struct WebAccess {
    std::shared_ptr<HttpClient> http;
    std::shared_ptr<HostLibrary> library;

    // Without either the web tools work as on an engine without network access.
    bool available() const { return http && library; }
};

}  // namespace tallwick
