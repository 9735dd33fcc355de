// Engine._observe_tool_calls: a Python object as the engine's tool call observer, hearing each call as a dict.
#include <pybind11/pybind11.h>

#include "engine/engine.hpp"
#include "engine/tool_call_observer.hpp"
#include "mcp/mcp_tool.hpp"
#include "module/bindings.hpp"
#include "module/value_bridge.hpp"

namespace py = pybind11;

namespace tallwick {
namespace {

// Turns each tool call record into a Python dict and hands it to one process-wide observer object.
// Engine._observe_tool_calls reaches that object through the_observer() and installs a Python
// observer in it, which also registers or unregisters it with the engine side. From then on
// tool_call_ended and late_result both go through deliver, which takes the interpreter lock, skips
// the call when nothing is installed and keeps failures away from the tool call. The name
// functions give Python fixed strings in place of the native enum values.
const char* source_name(ToolSource source) {
    switch (source) {
        case ToolSource::Builtin:
            return "builtin";
        case ToolSource::Contrib:
            return "contrib";
        case ToolSource::Mcp:
            return "mcp";
        case ToolSource::Function:
            return "function";
        case ToolSource::SubAgent:
            return "subagent";
    }
    // Reached only by a value outside the enumerators above. With no default case, a compiler can
    // still warn when a new enumerator lacks its name.
    return "function";
}

const char* outcome_name(ToolCallOutcome outcome) {
    switch (outcome) {
        case ToolCallOutcome::Ok:
            return "ok";
        case ToolCallOutcome::Error:
            return "error";
        case ToolCallOutcome::Refused:
            return "refused";
        case ToolCallOutcome::Cancelled:
            return "cancelled";
        case ToolCallOutcome::Delegated:
            return "delegated";
    }
    // A value outside the listed outcomes reads as an error, never as a success.
    return "error";
}

// Maps the empty string to None, so Python sees a missing text as None and not as "".
py::object text_or_none(const std::string& text) { return text.empty() ? py::object(py::none()) : py::str(text); }

// Hands each record to the Python observer's methods. Lives as long as the
// process, so a call that loaded it never finds it gone; `python_` changes
// only under the interpreter lock.
class PythonToolCallObserver final : public ToolCallObserver {
public:
    // Called from Python, so the interpreter lock is held while the members change. Both are set
    // before observe_tool_calls publishes this object, and a later install simply replaces the
    // earlier observer.
    void install(py::object observer, bool with_content) {
        python_ = std::move(observer);
        with_content_ = with_content;
        // None unregisters by passing nullptr. A call that had already loaded the pointer still
        // enters deliver, finds None there and returns.
        observe_tool_calls(python_.is_none() ? nullptr : this);
    }

    void tool_call_ended(const ToolCallRecord& record) override {
        // The lambda may capture the record by reference because deliver runs it before returning
        // or not at all. The Python objects are built inside it, where the interpreter lock is
        // held.
        deliver([&](const py::object& observer) {
            py::dict call;
            call["id"] = py::str(record.id);
            call["name"] = py::str(record.name);
            // Without a tool the source is "unknown", whatever record.source holds.
            call["source"] = py::str(record.tool ? source_name(record.source) : "unknown");
            // A dynamic_cast of a null pointer gives null, so a call without a tool and a call of
            // a tool that is not an McpTool both report None as mcp_server.
            auto* mcp_tool = dynamic_cast<const McpTool*>(record.tool);
            call["mcp_server"] = mcp_tool ? py::object(py::str(mcp_tool->server())) : py::object(py::none());
            call["outcome"] = py::str(outcome_name(record.outcome));
            call["error_type"] = text_or_none(record.error_type);
            call["started_ns"] = py::int_(record.started_ns);
            call["ended_ns"] = py::int_(record.ended_ns);
            py::list events;
            for (const ToolHookEvent& event : record.hook_events) {
                events.append(py::make_tuple(py::str(event.hook), py::str(event.decision), py::int_(event.at_ns)));
            }
            call["hook_events"] = events;
            // Without content the two keys are absent, not None. With content, a None result means
            // the record carries no result.
            if (with_content_) {
                call["input"] = json_to_py(record.input);
                call["result"] = record.result ? py::object(py::str(record.result->text)) : py::object(py::none());
            }
            observer.attr("tool_call_ended")(call);
        });
    }

    void late_result(const std::string& tool_use_id, const ToolResult& result, ToolCallOutcome outcome,
                     int64_t ended_ns) override {
        deliver([&](const py::object& observer) {
            // The fourth argument is passed either way, so the Python method keeps one signature;
            // None stands for text that was not asked for.
            py::object text = with_content_ ? py::object(py::str(result.text)) : py::object(py::none());
            observer.attr("late_result")(py::str(tool_use_id), py::str(outcome_name(outcome)), py::int_(ended_ns), text);
        });
    }

private:
    // A failing observer must not fail the tool call: its error is reported as unraisable.
    template <typename Call>
    void deliver(Call&& call) {
        // Tested before the lock is requested, since a thread that asks for it during finalization
        // may never get control back.
        if (Py_IsFinalizing()) return;
        py::gil_scoped_acquire locked;
        // This extra reference keeps the observer alive through the call, even if its own method
        // installs another one and python_ lets go of it.
        py::object observer = python_;
        if (observer.is_none()) return;
        try {
            call(observer);
        } catch (py::error_already_set& error) {
            error.discard_as_unraisable("tallwick's tool call observer");
        } catch (const std::exception& error) {
            // PyErr_WriteUnraisable reports the error currently set, so the native failure has to
            // become a Python one first.
            PyErr_SetString(PyExc_RuntimeError, error.what());
            PyErr_WriteUnraisable(observer.ptr());
        }
    }

    // Taking a reference to None needs a running interpreter, so this object must not be built
    // before one exists; the_observer() builds it on first use.
    py::object python_ = py::none();
    bool with_content_ = false;
};

PythonToolCallObserver& the_observer() {
    static auto* observer = new PythonToolCallObserver();  // never destroyed: see the class
    return *observer;
}

}  // namespace

// Engine must already be in the module, or m.attr raises AttributeError. Borrowing the existing
// class adds a member without registering the type a second time.
void bind_tool_call_observer(py::module_& m) {
    // A static method of Engine, not a module function: the module's own names stay its public ones.
    auto engine_class = py::reinterpret_borrow<py::classh<Engine>>(m.attr("Engine"));
    engine_class.def_static(
        "_observe_tool_calls",
        [](py::object observer, bool with_content) { the_observer().install(std::move(observer), with_content); },
        py::arg("observer"), py::arg("with_content") = false,
        "Makes `observer` hear every tool call of every engine and subagent: observer.tool_call_ended(call)\n"
        "with a dict (id, name, source, mcp_server, outcome, error_type, started_ns, ended_ns, hook_events,\n"
        "and input and result when with_content) on the stepping thread, and observer.late_result(id,\n"
        "outcome, ended_ns, text) when a delegated call's result arrives. None stops it. For tallwick.instrument.");
}

}  // namespace tallwick
