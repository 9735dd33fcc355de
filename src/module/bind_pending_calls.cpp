// Engine's deferred tool calls from Python: pending_calls, resolve, the stored state and its journal.
#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "engine/engine.hpp"
#include "module/bindings.hpp"
#include "module/guarded.hpp"
#include "module/value_bridge.hpp"

namespace py = pybind11;

namespace tallwick {
namespace {

// A Python callable as the engine's journal: called as journal(messages, pending_state).
class PythonPendingJournal final : public PendingJournal {
public:
    // The caller must pass a callable: record calls it with no further check. bind_pending_calls
    // tests for this before it makes the object.
    explicit PythonPendingJournal(py::object callable) : callable_(std::move(callable)) {}

    // Converts the whole conversation and the state on each call, so the callable gets a new list
    // every time, and appending to that list does not change the engine's messages. It must run
    // with the GIL held, since each step creates or calls Python objects.
    void record(const std::vector<Json>& messages, const Json& pending_state) override {
        // A list created with a size has empty slots, so the loop must fill every index before the
        // list is handed to Python code.
        py::list listed(messages.size());
        for (size_t i = 0; i < messages.size(); ++i) listed[i] = json_to_py(messages[i]);
        // The return value is dropped. The callable can object only by raising, which leaves here
        // as a C++ exception for the engine to act on.
        callable_(listed, json_to_py(pending_state));
    }

    // Keeps the callable alive as long as the journal exists. Destroying the journal drops a
    // Python reference, so that needs the GIL as well.
    py::object callable_;
};

// None and "" differ: None gives an empty optional, "" gives a text of length zero. `name` serves
// only the error, so optional_text("reason", 5) raises "reason must be a str or None, not int".
std::optional<std::string> optional_text(const char* name, py::handle value) {
    if (value.is_none()) return std::nullopt;
    // Checked before the cast, which would otherwise accept bytes as text.
    if (!PyUnicode_Check(value.ptr())) {
        throw py::type_error(std::string(name) + " must be a str or None, not " +
                             py::str(py::type::of(value).attr("__name__")).cast<std::string>());
    }
    return value.cast<std::string>();
}

// None leaves the model's own input in place, while {} is a replacement that happens to have no
// fields. The two must not be merged.
std::optional<Json> optional_input(py::handle value) {
    if (value.is_none()) return std::nullopt;
    // Subclasses of dict pass this test. A list or a JSON text does not, even if it could be
    // converted.
    if (!PyDict_Check(value.ptr())) {
        throw py::type_error("input must be a dict or None, not " +
                             py::str(py::type::of(value).attr("__name__")).cast<std::string>());
    }
    return py_to_json(value);
}

// The id of the call to resolve, which must be a str: the 'id' of an entry of pending_calls.
std::string call_id(py::handle tool_use_id) {
    // The easy mistake is to pass a whole entry of pending_calls rather than its 'id', so the
    // error says where the id is found and which type came instead, here "dict".
    if (!PyUnicode_Check(tool_use_id.ptr())) {
        throw py::type_error("resolve() takes the id of a pending call (a str, the 'id' of an entry of "
                             "engine.pending_calls), not " +
                             py::str(py::type::of(tool_use_id).attr("__name__")).cast<std::string>());
    }
    return tool_use_id.cast<std::string>();
}

constexpr const char* kResolveDoc =
    "Answer one pending tool call (see pending_calls).\n"
    "approve=True runs it now, with `input` instead of the model's when given, through after_tool\n"
    "(before_tool is not asked again). approve=False gives the error result \"Permission denied\"\n"
    "(\": \" and `reason` after it when given). result= gives that text as the result without running.\n"
    "Once no call of the step is pending, its results are appended as one tool_result message in block\n"
    "order and step() may be called again. ValueError for an id that is not pending, and for a call\n"
    "whose tool name or input is not the model's tool_use block.\n"
    "A subagent's call (its pending_calls entry has 'agent', the subagent's path) runs in the subagent's\n"
    "conversation; the run goes on with run(..., None, resume=True). agent= says where the call waits\n"
    "(\"\" the engine, \"outer/inner\" a subagent), needed only when the same id waits in two places.";

}  // namespace

// Adds members to an Engine class that must already be on the module, as the lookup below raises
// when it is not.
void bind_pending_calls(py::module_& m) {
    auto engine_class = py::reinterpret_borrow<py::classh<Engine>>(m.attr("Engine"));
    engine_class
        .def(
            "resolve",
            guarded([](Engine& self, py::handle tool_use_id, bool approve, py::object input, py::object reason,
                       py::object result, py::object agent) {
                // The values fill the fields of Resolution by position, so their order must follow
                // that struct. Braces evaluate from left to right: when both `input` and `reason`
                // have a wrong type, the error is about `input`.
                Engine::Resolution answer{approve, optional_input(input), optional_text("reason", reason),
                                          optional_text("result", result), optional_text("agent", agent)};
                // The id is checked last, but still before resolve is entered. An argument of the
                // wrong type therefore raises while the call is still pending and nothing has run.
                self.resolve(call_id(tool_use_id), std::move(answer));
            }),
            py::arg("tool_use_id"), py::kw_only(), py::arg("approve") = true, py::arg("input") = py::none(),
            py::arg("reason") = py::none(), py::arg("result") = py::none(), py::arg("agent") = py::none(), kResolveDoc)
        .def_property_readonly(
            "pending_calls", guarded([](Engine& self) { return json_to_py(self.pending_calls()); }),
            "The tool calls of the last step waiting to be resolved: [{'id', 'name', 'input', 'reason'}];\n"
            "those of a subagent's run also have 'agent', the subagent's path (\"helper\", \"outer/inner\")")
        .def_property_readonly(
            "pending_state", guarded([](Engine& self) { return json_to_py(self.pending_state()); }),
            "None, or the last step's results and pending calls as plain JSON data, for a store;\n"
            "restore_pending puts it back into an engine holding the same messages")
        .def(
            "restore_pending",
            guarded([](Engine& self, py::handle state) { self.restore_pending(py_to_json(state)); }),
            py::arg("state"),
            "Put back a pending_state taken from an engine with the same messages and tools\n"
            "(ValueError when it does not belong to this conversation: its calls must be the tool_use\n"
            "blocks of the last message, each pending one with the model's tool name and input)")
        .def(
            "_set_pending_journal",
            guarded([](Engine& self, py::object journal) {
                if (journal.is_none()) {
                    // A null journal takes away the one set before.
                    self.set_pending_journal(nullptr);
                } else {
                    // Tested when the journal is set, so a wrong value raises here and not later
                    // in the middle of resolving a call.
                    if (!PyCallable_Check(journal.ptr())) throw py::type_error("the journal must be callable or None");
                    self.set_pending_journal(std::make_shared<PythonPendingJournal>(std::move(journal)));
                }
            }),
            py::arg("journal"),
            "journal(messages, pending_state) is called before an approved call runs (the call marked\n"
            "'running') and after each call is resolved; an exception before the run keeps it pending.\n"
            "Session runs set it; reset() clears it.");
}

}  // namespace tallwick
