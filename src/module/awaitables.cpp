// Async tools and hooks: detection through inspect, awaiting through the package's loop bridge.
#include "module/awaitables.hpp"

#include "module/package_services.hpp"

namespace py = pybind11;

namespace tallwick {
namespace {

// Goes by the type's await slot, which Python fills for a class that defines __await__;
// tp_as_async is null for types with no async slots, so it is tested before it is followed.
bool is_awaitable(py::handle value) {
    PyTypeObject* type = Py_TYPE(value.ptr());
    return PyCoro_CheckExact(value.ptr()) || (type->tp_as_async != nullptr && type->tp_as_async->am_await != nullptr);
}

}  // namespace

bool is_async_callable(py::handle callable) {
    py::object is_coroutine_function = py::module_::import("inspect").attr("iscoroutinefunction");
    if (is_coroutine_function(callable).cast<bool>()) return true;
    // Looked up on the type, since Python ignores a __call__ set on the instance when it calls an
    // object; None stands in for a type without one.
    py::object call = py::getattr(py::type::of(callable), "__call__", py::none());
    return !call.is_none() && is_coroutine_function(call).cast<bool>();
}

py::object settled(py::object value, const std::string& what) {
    if (!is_awaitable(value)) return value;
    return awaited_on_run_loop(value, what);
}

}  // namespace tallwick
