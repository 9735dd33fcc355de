// The native failures that reach Python as the package's own exception classes.
#include <pybind11/pybind11.h>

#include "engine/engine_errors.hpp"
#include "mcp/mcp_errors.hpp"
#include "module/bindings.hpp"
#include "module/package_services.hpp"
#include "module/value_bridge.hpp"

namespace py = pybind11;

namespace tallwick {
namespace {

// Turns four native failure types into Python exceptions of the package. The registered translator
// rethrows the failure and catches it by type, then raise_text or raise_mcp_error finds the Python
// class by name, builds the instance and sets it through raise_as. A failure of another type
// leaves the translator again, and pybind11 offers it to the translators registered earlier.
void raise_as(py::object type, py::object error) { PyErr_SetObject(type.ptr(), error.ptr()); }

// If the package's class cannot be had, base is raised instead, so EngineBusy still arrives as a
// RuntimeError.
void raise_text(const char* name, PyObject* base, const char* text) {
    py::object type = package_exception(name, base);
    raise_as(type, type(py::str(text)));
}

void raise_mcp_error(const McpRpcError& failure) {
    py::object type = package_exception("McpError", PyExc_RuntimeError);
    // The instance is created first so that it can carry the attributes; a plain RuntimeError from
    // the fallback accepts them too.
    py::object error = type(py::str(failure.what()));
    error.attr("code") = json_to_py(failure.code);
    error.attr("message") = json_to_py(failure.message);
    error.attr("data") = json_to_py(failure.data);
    raise_as(type, error);
}

}  // namespace

void register_error_translation() {
    py::register_exception_translator([](std::exception_ptr failure) {
        try {
            // Rethrowing a null exception_ptr is undefined, hence the test.
            if (failure) std::rethrow_exception(failure);
        } catch (const EngineBusyError& error) {
            raise_text("EngineBusy", PyExc_RuntimeError, error.what());
        } catch (const TurnLimitError& error) {
            raise_text("TurnLimitExceeded", PyExc_ValueError, error.what());
        } catch (const PendingCallsError& error) {
            raise_text("PendingCalls", PyExc_ValueError, error.what());
        } catch (const McpRpcError& error) {
            raise_mcp_error(error);
        }
    });
}

}  // namespace tallwick
