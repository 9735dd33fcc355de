// The interpreter's side of the models: a subagent's model object, and model_fn as a summariser.
#pragma once

#include <memory>

#include <pybind11/pybind11.h>

#include "core/model.hpp"

namespace tallwick {

// Any object the application gives as a subagent's model.
class PythonModel final : public Model {
public:
    explicit PythonModel(pybind11::object model);
    ~PythonModel() override;
    const pybind11::object& object() const { return model_; }

private:
    pybind11::object model_;
};

// The object a model is held as, or None for a model that is not a Python one.
pybind11::object python_object_of(const std::shared_ptr<Model>& model);

// `model_fn`, called with the messages as a list of dicts; a Python exception
// other than Ctrl-C or sys.exit() means it could not answer.
class PythonSummariser final : public Summariser {
public:
    explicit PythonSummariser(pybind11::object model_fn) : model_fn_(std::move(model_fn)) {}
    std::optional<Json> answer(const Json& messages) override;

private:
    pybind11::object model_fn_;
};

}  // namespace tallwick
