// Redirects kept within the origin of a request: a urllib opener whose redirect handler refuses any other.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <pybind11/pybind11.h>

namespace tallwick {

// What the handler saw: the origin of a redirect it refused, if it refused one.
struct RedirectRefusal {
    std::optional<std::string> origin;
};

// An opener with urllib's default handlers (the environment's proxies
// included) whose redirect handler follows only redirects to the origin of
// the request it answers. Such a redirect keeps the method and body on 307
// and 308. Any other ends the exchange: the opener raises the redirect's
// HTTPError, and `refusal` holds the origin ("https://host:443") that was
// not contacted. Needs the interpreter lock.
pybind11::object same_origin_opener(std::shared_ptr<RedirectRefusal> refusal);

}  // namespace tallwick
