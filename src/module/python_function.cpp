// A Python callable as a function tool's function: the tool input as keyword arguments, the value through str().
#include "module/python_function.hpp"

#include "core/host_function.hpp"
#include "module/function_schema.hpp"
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

class PythonFunction final : public HostFunction {
public:
    explicit PythonFunction(py::object callable) : callable_(std::move(callable)) {}
    ~PythonFunction() override { let_go(callable_); }

    std::string call(const Json& input) override {
        py::dict kwargs = keyword_arguments(input);
        // Through the C API: the binding layer's keyword collection checks each name
        // against all earlier ones, which takes seconds for an input with many keys.
        py::object result =
            py::reinterpret_steal<py::object>(PyObject_Call(callable_.ptr(), py::tuple().ptr(), kwargs.ptr()));
        if (!result) throw py::error_already_set();
        if (PyUnicode_Check(result.ptr())) return result.cast<std::string>();
        return py::str(result).cast<std::string>();
    }

private:
    py::object callable_;
};

}  // namespace

std::shared_ptr<FunctionTool> make_function_tool(py::object func, std::string name, std::string description,
                                                 py::handle schema, bool read_only) {
    Json input_schema = schema.is_none() ? derive_input_schema(func) : py_to_json(schema);
    return std::make_shared<FunctionTool>(std::move(name), std::move(description), std::move(input_schema),
                                          std::make_shared<PythonFunction>(std::move(func)), read_only);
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

}  // namespace tallwick
