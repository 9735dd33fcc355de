// Python class Compact.
#include <pybind11/pybind11.h>

#include "agents/compact.hpp"
#include "module/bindings.hpp"
#include "module/value_bridge.hpp"

namespace py = pybind11;

namespace tallwick {
namespace {

constexpr const char* kCompactDoc =
    "\nContext compact utility.\n\n"
    "The developer invokes the LLM directly.\n"
    "This class provides token estimation, compact prompt generation, and response parsing.\n";

// Converts in list order and stops at the first item that py_to_json refuses, so the Compact
// function that asked for the messages is then not called at all.
std::vector<Json> json_messages(const py::list& messages) {
    std::vector<Json> converted;
    converted.reserve(messages.size());
    for (py::handle item : messages) converted.push_back(py_to_json(item));
    return converted;
}

}  // namespace

// The lambdas take a Compact they do not use because the C++ functions are static; the unused
// parameter is what makes them instance methods in Python.
void bind_compact(py::module_& m) {
    py::class_<Compact>(m, "Compact", kCompactDoc)
        .def(py::init<>())
        .def(
            "estimate_tokens",
            [](const Compact&, const py::list& messages) { return Compact::estimate_tokens(json_messages(messages)); },
            py::arg("messages"), "Estimate approximate token count of messages (chars / 4 approximation)")
        .def(
            "should_compact",
            [](const Compact&, const py::list& messages, int32_t threshold) {
                // The threshold is an int32_t, so pybind11 refuses a larger Python int with a
                // TypeError before this body runs and before any message is converted.
                return Compact::should_compact(json_messages(messages), threshold);
            },
            py::arg("messages"), py::arg("threshold") = Compact::kDefaultThreshold,
            "Whether the compact threshold has been exceeded")
        .def(
            "make_prompt",
            [](const Compact&, const py::list& messages) { return Compact::make_prompt(json_messages(messages)); },
            py::arg("messages"), "Return the compact request prompt string")
        .def(
            "parse_response",
            [](const Compact&, const std::string& response_text) { return Compact::parse_response(response_text); },
            py::arg("response_text"), "Extract the <result> tag content from the compact model response")
        .def(
            "apply",
            [](const Compact&, const py::list&, const std::string& summary) {
                // The new list is built from the summary alone. The messages argument has to be a
                // list, but its items are not converted, so one that estimate_tokens would refuse
                // does no harm here.
                return json_to_py(Compact::apply(summary));
            },
            py::arg("messages"), py::arg("summary"), "Return a new message list with messages replaced by the summary");
}

}  // namespace tallwick
