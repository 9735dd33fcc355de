// Hooks from Python: the before_tool answer read as run, run with this input, refuse, or defer.
#include "module/python_tool_hooks.hpp"

#include <stdexcept>

#include "module/awaitables.hpp"
#include "module/package_services.hpp"
#include "module/python_errors.hpp"
#include "module/value_bridge.hpp"

namespace py = pybind11;

namespace tallwick {
namespace {

// What `ask` gives; a hook's failure, which the model gets as the call's result, is told to
// the application too (as the package's record of a raising tool, naming the hook).
template <typename Ask>
auto told_on_failure(const std::string& tool, const py::object& arguments, const char* hook, Ask ask) {
    try {
        return ask();
    } catch (py::error_already_set& error) {
        // An interrupt is no failure of the hook, so it passes on without a record.
        if (!is_interrupt(error)) note_tool_failure(tool, arguments, error.value(), hook);
        throw;
    } catch (py::type_error& error) {
        // A py::type_error is thrown by C++ code and carries no Python exception object, so one is
        // built with the same message for the record.
        note_tool_failure(tool, arguments, py::module_::import("builtins").attr("TypeError")(error.what()), hook);
        throw;
    }
}

// Calls the application's callable before a tool runs and turns its answer into a decision. The
// caller must hold the interpreter lock, since nothing here takes it.
class PythonBeforeTool final : public BeforeToolHook {
public:
    explicit PythonBeforeTool(py::object callable) : callable(std::move(callable)) {}

    BeforeToolDecision decide(const std::string& name, const Json& input) override {
        // Converted once: the callable and any failure record get the same object, so changes the
        // hook makes in place show in the record.
        py::object arguments = json_to_py(input);
        return told_on_failure(name, arguments, "before_tool", [&] {
            // The answer is read inside the guarded call too, so one of a wrong type is recorded
            // like an exception from the hook itself.
            return decision_of(settled(callable(py::str(name), arguments), "before_tool hook"));
        });
    }

    py::object callable;

private:
    static BeforeToolDecision decision_of(const py::object& answer) {
        using Action = BeforeToolDecision::Action;
        // Compared by identity, not truth: a 1 is not taken for True and goes on to the checks
        // below.
        if (answer.is_none() || answer.is(py::bool_(true))) return {};
        if (answer.is(py::bool_(false))) return {Action::Refuse, Json(), "Permission denied"};
        if (PyUnicode_Check(answer.ptr())) {
            // "no network" gives "Permission denied: no network"; an empty string refuses as well.
            return {Action::Refuse, Json(), "Permission denied: " + answer.cast<std::string>()};
        }
        // An empty dict is still an input to run with, unlike None.
        if (PyDict_Check(answer.ptr())) return {Action::RunWithInput, py_to_json(answer), ""};
        if (auto deferral = deferral_of(answer)) return {Action::Defer, Json(), "", std::move(*deferral)};
        throw py::type_error("before_tool must return None, True, False, a str, a dict or tallwick.DEFER, not " +
                             py::str(py::type::of(answer).attr("__name__")).cast<std::string>());
    }
};

class PythonAfterTool final : public AfterToolHook {
public:
    explicit PythonAfterTool(py::object callable) : callable(std::move(callable)) {}

    std::optional<std::string> review(const std::string& name, const Json& input, const std::string& result,
                                      bool is_error) override {
        py::object arguments = json_to_py(input);
        // The return type is spelled out because the branches return different types, nullopt and
        // a string.
        return told_on_failure(name, arguments, "after_tool", [&]() -> std::optional<std::string> {
            py::object answer = settled(callable(py::str(name), arguments, py::str(result), py::bool_(is_error)),
                                        "after_tool hook");
            // None and an empty string differ: only None comes back as nullopt.
            if (answer.is_none()) return std::nullopt;
            if (PyUnicode_Check(answer.ptr())) return answer.cast<std::string>();
            throw py::type_error("after_tool must return None or a str, not " +
                                 py::str(py::type::of(answer).attr("__name__")).cast<std::string>());
        });
    }

    py::object callable;
};

void require_callable(const py::object& callable, const char* what) {
    if (!PyCallable_Check(callable.ptr())) throw py::type_error(std::string(what) + " must be callable or None");
}

}  // namespace

// None means no hook and gives a null pointer. Other values are checked here, so an unsuitable
// callable fails when the hook is made rather than at the first tool call.
std::shared_ptr<BeforeToolHook> before_tool_hook(py::object callable) {
    if (callable.is_none()) return nullptr;
    require_callable(callable, "before_tool");
    require_parameters(callable, {"name", "input"}, "before_tool");
    return std::make_shared<PythonBeforeTool>(std::move(callable));
}

std::shared_ptr<AfterToolHook> after_tool_hook(py::object callable) {
    if (callable.is_none()) return nullptr;
    require_callable(callable, "after_tool");
    // The order matches `review`, which passes these four by position.
    require_parameters(callable, {"name", "input", "result", "is_error"}, "after_tool");
    return std::make_shared<PythonAfterTool>(std::move(callable));
}

py::object callable_of(const std::shared_ptr<BeforeToolHook>& hook) {
    // The cast gives null for a null pointer as well as for a hook of another class, so both come
    // back as None.
    auto* python_hook = dynamic_cast<PythonBeforeTool*>(hook.get());
    return python_hook ? python_hook->callable : py::none();
}

py::object callable_of(const std::shared_ptr<AfterToolHook>& hook) {
    auto* python_hook = dynamic_cast<PythonAfterTool*>(hook.get());
    return python_hook ? python_hook->callable : py::none();
}

}  // namespace tallwick
