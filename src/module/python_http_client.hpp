// The interpreter's side of the HTTP client: urllib.request behind the native HttpClient.
#pragma once

#include <memory>

#include "core/http_client.hpp"

namespace tallwick {

// Exchanges that may be abandoned run on daemon threads named `thread_name`.
std::shared_ptr<HttpClient> python_http_client(const char* thread_name);

}  // namespace tallwick
