// Python models: held for the application, or called for a summary.
#include "module/python_model.hpp"

#include "module/python_errors.hpp"
#include "module/python_object.hpp"
#include "module/value_bridge.hpp"

namespace py = pybind11;

namespace tallwick {

// Keeps the application's model object for native code to hand back, and calls `model_fn` with the
// interpreter lock already held by the caller.
PythonModel::PythonModel(py::object model) : model_(std::move(model)) {}

PythonModel::~PythonModel() { let_go(model_); }

py::object python_object_of(const std::shared_ptr<Model>& model) {
    auto* python_model = dynamic_cast<const PythonModel*>(model.get());
    return python_model ? python_model->object() : py::object(py::none());
}

std::optional<Json> PythonSummariser::answer(const Json& messages) {
    py::object answer;
    try {
        answer = model_fn_(json_to_py(messages));
    } catch (py::error_already_set& error) {
        if (is_interrupt(error)) throw;
        return std::nullopt;
    }
    // Outside the try, so an exception from this conversion reaches the caller instead of counting
    // as no answer.
    return py_to_json(answer);
}

}  // namespace tallwick
