// Function tools: a Python callable called with the tool input as keyword arguments.
#include "tools/function_tool.hpp"

#include "module/awaitables.hpp"
#include "module/python_errors.hpp"
#include "module/value_bridge.hpp"
#include "tools/function_schema.hpp"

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

}  // namespace

FunctionTool::FunctionTool(std::string name, std::string description, Json input_schema, py::object callable,
                           bool read_only, py::object argument_check)
    : name_(std::move(name)), description_(std::move(description)), input_schema_(std::move(input_schema)),
      callable_(std::move(callable)), read_only_(read_only), is_async_(is_async_callable(callable_)),
      argument_check_(std::move(argument_check)) {}

Json FunctionTool::schema() const {
    return Json{{"name", name_}, {"description", description_}, {"input_schema", input_schema_}};
}

std::optional<ToolResult> FunctionTool::run(const ToolCall& call) {
    py::dict kwargs = keyword_arguments(call.input);
    if (!argument_check_.is_none()) {
        // A mismatch is the model's to mend: its text alone, without a traceback.
        try {
            kwargs = py::dict(argument_check_(kwargs));
        } catch (py::error_already_set& error) {
            if (is_interrupt(error)) throw;
            return ToolResult{"Error: " + py::str(error.value()).cast<std::string>(), true};
        }
    }
    // Through the C API: the binding layer's keyword collection checks each name
    // against all earlier ones, which takes seconds for an input with many keys.
    py::object result =
        py::reinterpret_steal<py::object>(PyObject_Call(callable_.ptr(), py::tuple().ptr(), kwargs.ptr()));
    if (!result) throw py::error_already_set();
    result = settled(std::move(result), "tool '" + name_ + "'");
    if (PyUnicode_Check(result.ptr())) return ToolResult{result.cast<std::string>(), false};
    return ToolResult{py::str(result).cast<std::string>(), false};
}

std::shared_ptr<FunctionTool> make_function_tool(py::object func, std::string name, std::string description,
                                                 py::handle schema, bool read_only, SchemaStyle style) {
    if (style == SchemaStyle::Rich) {
        // (schema, argument check) from the package, which reads type hints and docstrings.
        py::tuple described = py::module_::import("tallwick._rich_schema").attr("describe_tool")(func, schema);
        return std::make_shared<FunctionTool>(std::move(name), std::move(description), py_to_json(described[0]),
                                              std::move(func), read_only, described[1]);
    }
    Json input_schema = schema.is_none() ? derive_input_schema(func) : py_to_json(schema);
    return std::make_shared<FunctionTool>(std::move(name), std::move(description), std::move(input_schema),
                                          std::move(func), read_only);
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
