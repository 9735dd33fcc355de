// The one way a binding holds its object's call guard: guarded([](Engine& self, ...) { ... }).
#pragma once

#include <utility>

namespace tallwick {
namespace detail {

template <typename Body, typename Result, typename Owner, typename... Args>
auto guarded_call(Body body, Result (Body::*)(Owner&, Args...) const) {
    return [body = std::move(body)](Owner& self, Args... args) -> Result {
        typename Owner::CallGuard guard(self);
        return body(self, std::forward<Args>(args)...);
    };
}

}  // namespace detail

// `body` (a lambda whose first parameter is the Engine or SubAgent) run while
// holding that object's call guard, so that a call arriving meanwhile (from a
// tool the object runs, or from another thread) is refused before it changes
// anything. The wrapper keeps the lambda's signature for the binding layer.
template <typename Body>
auto guarded(Body body) {
    return detail::guarded_call(std::move(body), &Body::operator());
}

}  // namespace tallwick
