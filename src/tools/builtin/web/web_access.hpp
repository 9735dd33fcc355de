// What the web tools reach the web and read its pages with: the host's HTTP client and library.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "core/host_library.hpp"
#include "core/http_client.hpp"

namespace tallwick {

// More than any page or search answer a model can use; a body past it is
// not read on, so an endless or huge answer costs no more than this.
inline constexpr size_t kDefaultMaxWebBytes = size_t{10} << 20;

struct WebAccess {
    std::shared_ptr<HttpClient> http;
    std::shared_ptr<HostLibrary> library;
    // The most bytes of an answer's body WebFetch and WebSearch read.
    size_t max_body_bytes = kDefaultMaxWebBytes;
    // WebFetch and WebSearch may reach loopback and private addresses (an
    // intranet, a local server); off, a page cannot steer a fetch at them.
    bool private_addresses = false;

    // A request to `url` as these tools send it.
    HttpRequest request_to(std::string url) const {
        HttpRequest request;
        request.url = std::move(url);
        request.public_addresses_only = !private_addresses;
        return request;
    }

    // Without either the web tools work as on an engine without network access.
    bool available() const { return http && library; }
};

}  // namespace tallwick
