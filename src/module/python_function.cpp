// A Python callable as a function tool's function: the tool input as keyword arguments, the value as the model's text.
#include "module/python_function.hpp"

#include "core/host_function.hpp"
#include "module/awaitables.hpp"
#include "module/function_schema.hpp"
#include "module/package_services.hpp"
#include "module/python_errors.hpp"
#include "module/python_object.hpp"
#include "module/value_bridge.hpp"

namespace py = pybind11;

namespace tallwick {
namespace {

py::dict keyword_arguments(const Json& input) {
    py::dict kwargs;
    if (input.is_object()) {
        for (const auto& [key, value] : input.items()) {
            PyObject* name = PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), nullptr);
            if (name == nullptr) throw py::error_already_set();
            kwargs[py::reinterpret_steal<py::object>(name)] = json_to_py(value);
        }
    } else if (input.is_array()) {
        size_t index = 0;
        for (const auto& value : input) kwargs[py::str(std::to_string(index++))] = json_to_py(value);
    } else if (!input.is_null()) {
        kwargs[py::str("")] = json_to_py(input);
    }
    return kwargs;
}

// `argument_check`, when not None, is called with the keyword arguments before
// the callable and returns the ones to call it with (converted by the annotations); what it raises is the
// call's error result, and the callable does not run.
class PythonFunction final : public HostFunction {
public:
    PythonFunction(py::object callable, std::string name, py::object argument_check)
        : callable_(std::move(callable)), name_(std::move(name)), argument_check_(std::move(argument_check)) {}
    ~PythonFunction() override {
        let_go(callable_);
        let_go(argument_check_);
    }

    std::string call(const Json& input) override {
        py::dict kwargs = checked(keyword_arguments(input));
        // Through the C API: the binding layer's keyword collection checks each name
        // against all earlier ones, which takes seconds for an input with many keys.
        py::object result;
        try {
            result = py::reinterpret_steal<py::object>(PyObject_Call(callable_.ptr(), py::tuple().ptr(), kwargs.ptr()));
            if (!result) throw py::error_already_set();
            result = settled(std::move(result), "tool '" + name_ + "'");
        } catch (py::error_already_set& error) {
            // Input the model must mend (an invalid final answer, say): its text alone, as a native failure.
            if (is_tool_input_error(error)) throw std::runtime_error(py::str(error.value()).cast<std::string>());
            // The model gets the failure as the call's error result; the application hears of it too.
            if (!is_interrupt(error)) note_tool_failure(name_, kwargs, error.value());
            throw;
        }
        if (PyUnicode_Check(result.ptr())) return result.cast<std::string>();
        return tool_result_text(result);
    }

    const py::object& callable() const { return callable_; }

private:
    // A mismatch is the model's to mend: a native failure, so its result is
    // "Error: " and the text alone, without a traceback.
    py::dict checked(py::dict kwargs) {
        if (argument_check_.is_none()) return kwargs;
        try {
            return py::dict(argument_check_(kwargs));
        } catch (py::error_already_set& error) {
            if (is_interrupt(error)) throw;
            throw std::runtime_error(py::str(error.value()).cast<std::string>());
        }
    }

    py::object callable_;
    std::string name_;
    py::object argument_check_;
};

}  // namespace

std::shared_ptr<FunctionTool> make_function_tool(py::object func, std::string name, std::string description,
                                                 py::handle schema, bool read_only, SchemaStyle style) {
    Json input_schema;
    py::object argument_check = py::none();
    if (style == SchemaStyle::Rich) {
        // (schema, argument check) from the package, which reads type hints and docstrings.
        py::tuple described = rich_tool_description(func, schema);
        input_schema = py_to_json(described[0]);
        argument_check = described[1];
    } else {
        input_schema = schema.is_none() ? derive_input_schema(func) : py_to_json(schema);
        // Built once here, so a call only runs the prepared validators.
        argument_check = plain_argument_check(func);
    }
    bool parallel = read_only && !is_async_callable(func);
    auto function = std::make_shared<PythonFunction>(std::move(func), name, std::move(argument_check));
    return std::make_shared<FunctionTool>(std::move(name), std::move(description), std::move(input_schema),
                                          std::move(function), parallel);
}

py::object python_callable_of(const FunctionTool& tool) {
    auto* python_function = dynamic_cast<const PythonFunction*>(&tool.function());
    return python_function ? python_function->callable() : py::object(py::none());
}

py::object make_tool_decorator(py::object owner, const char* doc, std::function<void(py::object func)> register_fn) {
    // The decorator's docstring is its text alone, without a generated signature line.
    py::options options;
    options.disable_function_signatures();
    return py::cpp_function(
        [owner = std::move(owner), register_fn = std::move(register_fn)](py::object func) {
            register_fn(func);
            return func;
        },
        py::name("tool_decorator"), py::doc(doc), py::arg("func"));
}

std::pair<std::string, std::string> decorator_texts(py::handle name, py::handle description, const char* owner) {
    auto is_text = [](py::handle value) { return PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()); };
    if (!is_text(name) || !is_text(description)) {
        std::string use = std::string("@") + owner + ".tool(\"name\", \"what it does\")";
        if (PyCallable_Check(name.ptr())) {
            throw py::type_error(std::string(owner) + ".tool takes the tool's name and description: write " + use +
                                 " above the function");
        }
        throw py::type_error(std::string(owner) + ".tool takes the tool's name and description as str: " + use);
    }
    return {name.cast<std::string>(), description.cast<std::string>()};
}

}  // namespace tallwick
