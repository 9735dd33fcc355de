// Async Python callables among an engine's tools and hooks: telling them apart, awaiting what they return.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

namespace tallwick {

// An `async def` function, method or partial, or an object whose __call__ is one.
bool is_async_callable(pybind11::handle callable);

// `value` itself, unless it is awaitable: then what awaiting it gives, on the
// event loop of the tallwick.arun driving this step (tallwick._awaiting). With
// no such run a TypeError names `what` ("tool 'fetch'") and says to use arun.
pybind11::object settled(pybind11::object value, const std::string& what);

}  // namespace tallwick
