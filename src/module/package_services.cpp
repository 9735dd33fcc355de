// The package's services, imported when first needed: the package imports the module, never the other way at load.
#include "module/package_services.hpp"

#include <string>

namespace py = pybind11;

namespace tallwick {

// Reaches the package's Python helpers from native code, importing by name at each call, so
// repeated calls find the loaded module in sys.modules. Every function here needs the interpreter
// lock. Some let Python errors pass to the caller, while those that look up a class to raise or
// compare with catch the failure and answer with a fallback. This one falls back to base when the
// import or the attribute fails.
py::object package_exception(const char* name, PyObject* base) {
    try {
        return py::module_::import("tallwick._errors").attr(name);
    } catch (py::error_already_set&) {
        return py::reinterpret_borrow<py::object>(base);
    }
}

py::object awaited_on_run_loop(py::handle awaitable, const std::string& what) {
    return py::module_::import("tallwick._awaiting").attr("settle")(awaitable, py::str(what));
}

py::tuple rich_tool_description(py::handle func, py::handle schema) {
    return py::module_::import("tallwick._rich_schema").attr("describe_tool")(func, schema);
}

py::object plain_argument_check(py::handle func) {
    return py::module_::import("tallwick._tool_arguments").attr("plain_check")(func);
}

std::string tool_result_text(py::handle value) {
    return py::module_::import("tallwick._tool_results").attr("result_text")(value).cast<std::string>();
}

bool is_tool_input_error(const py::error_already_set& error) {
    try {
        return error.matches(py::module_::import("tallwick._errors").attr("ToolInputError"));
    } catch (py::error_already_set&) {
        // Without the class there is nothing to match, so the caller's error counts as an ordinary
        // one.
        return false;
    }
}

// The two optionals hold three answers: outer empty means the answer is no deferral, inner empty
// means a deferral without a reason, and both set carry the reason. True gives the first, the
// class Defer itself the second.
std::optional<std::optional<std::string>> deferral_of(py::handle answer) {
    py::object defer_type;
    try {
        defer_type = py::module_::import("tallwick._deferral").attr("Defer");
    } catch (py::error_already_set&) {
        return std::nullopt;
    }
    // The class itself, returned instead of an instance, asks for the same as tallwick.DEFER.
    if (answer.is(defer_type)) return std::optional<std::string>();
    if (!py::isinstance(answer, defer_type)) return std::nullopt;
    py::object reason = answer.attr("reason");
    // Returns a filled outer optional around an empty inner one. std::nullopt here would say that
    // the answer is no deferral at all.
    if (reason.is_none()) return std::optional<std::string>();
    return std::optional<std::string>(py::str(reason).cast<std::string>());
}

// Passes the names on as a tuple in the given order; an error raised by the Python check goes
// straight to the caller.
void require_parameters(py::handle callable, std::initializer_list<const char*> names, const char* what) {
    py::tuple listed(names.size());
    size_t index = 0;
    for (const char* name : names) listed[index++] = py::str(name);
    py::module_::import("tallwick._signature").attr("require_parameters")(callable, listed, py::str(what));
}

void note_tool_failure(const std::string& name, py::handle input, py::handle error, const char* source) {
    try {
        py::module_::import("tallwick._tool_failures").attr("noted")(py::str(name), input, error, py::str(source));
    } catch (py::error_already_set&) {
        // Telling is a courtesy: the tool's own failure is what the call reports.
    }
}

py::object open_public_url(py::handle request, std::optional<double> timeout) {
    // A missing timeout is passed as None, which keeps it distinct from a timeout of 0.
    py::object seconds = timeout ? py::object(py::float_(*timeout)) : py::object(py::none());
    return py::module_::import("tallwick._public_web").attr("open_public")(request, seconds);
}

std::optional<std::string> web_refusal_text(const py::error_already_set& error) {
    try {
        if (!error.matches(py::module_::import("tallwick._public_web").attr("WebRefusal"))) return std::nullopt;
        // Inside the try because str() of the exception may itself raise; that too gives nullopt.
        return py::str(error.value()).cast<std::string>();
    } catch (py::error_already_set&) {
        return std::nullopt;
    }
}

}  // namespace tallwick
