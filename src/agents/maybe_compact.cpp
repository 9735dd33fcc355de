// Engine.maybe_compact: estimate, ask the model function for a summary, replace the messages.
#include "agents/maybe_compact.hpp"

#include "agents/compact.hpp"
#include "engine/engine.hpp"
#include "module/python_errors.hpp"
#include "module/value_bridge.hpp"

namespace py = pybind11;

namespace tallwick {
namespace {

// The text of the first text block of the answer ("" when there is none).
std::string answer_text(const Json& blocks) {
    for (const Json& block : blocks) {
        if (block.value("type", std::string()) == "text") return block.value("text", std::string());
    }
    return "";
}

}  // namespace

bool maybe_compact(Engine& engine, const py::object& model_fn, int32_t threshold) {
    if (Compact::estimate_tokens(engine.conversation.messages) < threshold) return false;
    py::list request;
    request.append(json_to_py(Json{{"role", "user"}, {"content", Compact::make_prompt(engine.conversation.messages)}}));

    py::object answer;
    try {
        answer = model_fn(request);
    } catch (py::error_already_set& error) {
        if (is_interrupt(error)) throw;
        return false;  // the model could not summarise: keep the conversation as it is
    }
    std::string summary = Compact::parse_response(answer_text(normalise_content(py_to_json(answer))));
    Json replacement = Compact::apply(summary);
    engine.conversation.messages.assign(replacement.begin(), replacement.end());
    return true;
}

}  // namespace tallwick
