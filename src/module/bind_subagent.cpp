// Python class SubAgent. Every member holds the subagent's call guard while it runs.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "agents/subagent.hpp"
#include "agents/subagent_tool.hpp"
#include "engine/nested_approvals.hpp"
#include "module/bindings.hpp"
#include "module/builtin_selection.hpp"
#include "module/guarded.hpp"
#include "module/package_services.hpp"
#include "module/python_model.hpp"
#include "module/sandbox_reads_argument.hpp"
#include "module/value_bridge.hpp"
#include "module/python_function.hpp"
#include "module/python_http_client.hpp"
#include "module/python_library.hpp"
#include "module/sandbox_limits_argument.hpp"
#include "module/workspace_argument.hpp"

namespace py = pybind11;

namespace tallwick {
namespace {

// Given to the class in declare_subagent, so it is in place before any member is bound.
constexpr const char* kSubAgentDoc =
    "\nDeveloper-defined subagent.\n\n"
    "description: serves as parent LLM tool schema + child system_prompt\n"
    "model: (messages, tools) -> response_content callable\n";

// Builds a new list on every call. Python code that appends to `messages` changes only its own
// copy of the list, never the conversation. With two messages stored, the result has two entries,
// or three when with_system is true.
py::list converted_messages(const SubAgent& agent, bool with_system) {
    py::list list;
    // The system entry is not part of the stored conversation. It is made from system_prompt()
    // each time, so a prompt assigned from Python shows in the next read, and it must be added
    // before the loop to come first.
    if (with_system) list.append(json_to_py(Json{{"role", "system"}, {"content", agent.system_prompt()}}));
    for (const Json& message : agent.conversation.messages) list.append(json_to_py(message));
    return list;
}

// The bare class name without its module, for error texts: 5 gives "int".
std::string type_name(py::handle value) { return py::str(py::type::of(value).attr("__name__")).cast<std::string>(); }

// A system prompt given as str or bytes; None means the description serves.
std::optional<std::string> system_prompt_from(py::handle value) {
    // An empty optional is what makes the description serve. "" is not None and is kept as a
    // prompt that was given.
    if (value.is_none()) return std::nullopt;
    if (!PyUnicode_Check(value.ptr()) && !PyBytes_Check(value.ptr())) {
        throw py::type_error("system_prompt must be a str or None, not " + type_name(value));
    }
    // A str arrives as UTF-8. Bytes are taken as they stand, with no check of their encoding.
    return value.cast<std::string>();
}

// The model is only stored, so a value that could never be called is caught here, not at the first delegation.
py::object model_from(py::object model) {
    // None is let through, so a subagent can be made without a model of its own.
    if (!model.is_none() && !PyCallable_Check(model.ptr())) {
        throw py::type_error("SubAgent model must be callable or None, not " + type_name(model));
    }
    // The parameter check is for real callables only. None has no signature to look at, and other
    // values have already been refused above with an error that names their type.
    if (!model.is_none()) require_parameters(model, {"messages", "tools"}, "SubAgent model");
    return model;
}

// Shared by the `tool` decorator and register_tool, so that rich_schema means the same in both.
SchemaStyle schema_style(bool rich_schema) { return rich_schema ? SchemaStyle::Rich : SchemaStyle::Plain; }

}  // namespace

// Puts the class on the module without members. It has to run before bind_subagent and bind_mcp,
// because both fetch SubAgent from the module by name and raise when it is not there.
void declare_subagent(py::module_& m) { py::classh<SubAgent>(m, "SubAgent", kSubAgentDoc); }

// Adds the constructor and members to the class made by declare_subagent. Apart from the
// constructor and `cancel`, the members go through `guarded`; `cancel` stays outside it so that it
// can reach a subagent whose step is still running.
void bind_subagent(py::module_& m) {
    auto subagent_class = py::reinterpret_borrow<py::classh<SubAgent>>(m.attr("SubAgent"));
    subagent_class
        .def(py::init([](std::string description, py::object model, py::handle system_prompt, py::handle tools,
                         py::handle workspace, bool network, py::handle sandbox_limits, py::handle sandbox_reads,
                         bool sandbox_git_writes) {
                 // The model is checked before the other arguments are read. Even None is wrapped,
                 // so the pointer handed to SubAgent is never null; a missing model shows as None
                 // inside the PythonModel.
                 auto held_model = std::make_shared<PythonModel>(model_from(std::move(model)));
                 // The values fill SubAgentBuiltins by position, so a new field must be added at
                 // the same place in both. Braces evaluate from left to right, so a bad `tools` is
                 // reported before a bad `workspace`.
                 SubAgentBuiltins builtins{selected_builtin_names(tools), workspace_directory(workspace), network,
                                           WebAccess{python_http_client("tallwick-request"), python_library()},
                                           sandbox_limit_request(sandbox_limits), sandbox_reads_of(sandbox_reads),
                                           sandbox_git_writes};
                 // The arguments read so far have been converted by now, so an error in one of
                 // them raises before a SubAgent exists.
                 auto agent =
                     std::make_shared<SubAgent>(std::move(description), std::move(held_model), std::move(builtins));
                 // The prompt is not a constructor argument and is set afterwards. If it has a
                 // wrong type, the exception releases the only shared_ptr and the new subagent is
                 // destroyed with it.
                 agent->own_system_prompt = system_prompt_from(system_prompt);
                 return agent;
             }),
             py::arg("description"), py::arg("model"), py::kw_only(), py::arg("system_prompt") = py::none(),
             py::arg("tools") = false, py::arg("workspace") = py::none(), py::arg("network") = true,
             py::arg("sandbox_limits") = py::none(), py::arg("sandbox_reads") = py::none(),
             py::arg("sandbox_git_writes") = true,
             "system_prompt: the subagent's own system prompt; None (default) uses its description\n"
             "tools: False(default) | True (every built-in tool) | list[str] -> only the built-in tools named\n"
             "workspace: None(default: its parent's once added) | existing directory -> its file tools stay inside "
             "it, Bash runs sandboxed in it\n"
             "network: True(default: as its parent allows) | False -> its web tools refuse, its sandboxed commands "
             "get no network\n"
             "sandbox_limits: None(default: its parent's) | dict -> the limits named, each only where stricter than "
             "its parent's\n"
             "sandbox_reads: None(default: as its parent's) | list of existing paths -> its sandboxed commands read "
             "only what both lists let them (besides the system folders and the workspace)\n"
             "sandbox_git_writes: True(default: as its parent allows) | False -> its sandboxed commands may not "
             "change .git/config, hooks and info\n"
             "Glob/Grep's ignore rules, Bash's variables and output limit are its parent's.")
        .def(
            "step",
            guarded([](SubAgent& self, py::handle content) { return self.step(py_to_json(content)); }),
            py::arg("content"), "Process model response. True=done (result auto-forwarded to parent), False=continue")
        .def(
            "cancel", [](SubAgent& self) { self.cancel(); },
            "Stop the subagent's running step (as Engine.cancel does) and end its delegated run:\n"
            "the parent's result for it is \"Error: Cancelled\". Never refused as busy.")
        .def("reset", guarded([](SubAgent& self) { self.reset(); }), "Reset messages and state to Idle")
        .def(
            "tool",
            guarded([](SubAgent& self, py::handle given_name, py::handle given_description, py::object schema,
                       bool read_only, bool rich_schema) {
                // Both texts are worked out when sub.tool(...) is called, not when the decorator
                // is applied, and they serve for each function it is applied to.
                auto [name, description] = decorator_texts(given_name, given_description, "subagent");
                // A raw pointer does not keep the subagent alive, so the lambda below may run only
                // while the subagent exists. The Python object for the same subagent is handed to
                // make_tool_decorator beside it; as `self` already has such an object, the cast
                // finds that one and makes no second.
                SubAgent* agent = &self;
                return make_tool_decorator(
                    py::cast(agent, py::return_value_policy::reference), "tallwick subagent tool decorator",
                    [agent, name, description, schema, read_only, rich_schema](py::object func) {
                        // The guard taken by `guarded` ends when sub.tool(...) returns the
                        // decorator. Python applies the decorator to the function after that, so
                        // adding the tool needs a guard of its own.
                        SubAgent::CallGuard apply_guard(*agent);
                        // Only `func` is moved. The name, description and schema are copied from
                        // the captures, since the same decorator can be applied again. If
                        // make_function_tool throws, add is not reached and the registry stays as
                        // it was.
                        agent->tools.add(ToolSource::Function,
                                         make_function_tool(std::move(func), name, description, schema, read_only,
                                                            schema_style(rich_schema)));
                    });
            }),
            py::arg("name"), py::arg("description") = py::none(), py::arg("schema") = py::none(), py::kw_only(), py::arg("read_only") = false,
            py::arg("rich_schema") = false)
        .def(
            "register_tool",
            guarded([](SubAgent& self, py::object func, std::string name, std::string description, py::object schema,
                       bool read_only, bool rich_schema) {
                // Does at once what the decorator does later, so the guard of this call covers the
                // whole registration. The texts can be moved here because they are used only once,
                // and the description is required, while the decorator lets it be None.
                self.tools.add(ToolSource::Function,
                               make_function_tool(std::move(func), std::move(name), std::move(description), schema,
                                                  read_only, schema_style(rich_schema)));
            }),
            py::arg("func"), py::arg("name"), py::arg("description"), py::arg("schema") = py::none(), py::kw_only(), py::arg("read_only") = false,
            py::arg("rich_schema") = false)
        .def("tool_schemas", guarded([](SubAgent& self) { return json_to_py(self.tool_schemas()); }))
        .def("is_running", guarded([](SubAgent& self) { return self.is_running(); }))
        .def(
            "add_subagent",
            guarded([](SubAgent& self, const std::string& name, std::shared_ptr<SubAgent> subagent) {
                // Calls the free function, not this binding. The shared_ptr refers to the same
                // object Python holds, so tools added to the nested subagent later are added to
                // that one object and not to a copy.
                add_subagent(self, name, std::move(subagent));
            }),
            py::arg("name"), py::arg("subagent"),
            "Register a nested subagent, which this subagent's model may delegate to.\n"
            "ValueError when it would be its own subagent (a cycle), or nest more than 8 deep below the engine")
        .def(
            "active_subagents",
            guarded([](SubAgent& self) { return active_subagents(self.tools); }),
            "List of nested subagents currently in Running state")
        .def_property_readonly(
            "tool_names",
            guarded([](SubAgent& self) {
                // The refresh has to come before names() is read, or the list could miss what the
                // refresh changes in the registry.
                self.tool_sets().refresh();
                return self.tools.names();
            }))
        .def_property_readonly(
            "workspace",
            guarded([](SubAgent& self) -> std::optional<std::string> {
                // Binding the reference to a member also keeps a temporary alive to the end of the
                // lambda, so this holds whether builtin_options() returns a reference or a value.
                const auto& workspace = self.builtin_options().workspace;
                // The empty optional becomes None in Python. The lambda states its return type
                // because this return and the one below have different types, and deduction would
                // fail.
                if (!workspace) return std::nullopt;
                return workspace->string();
            }),
            "The real path of the directory its built-in tools are confined to (its own or its parent's), or None")
        .def_property_readonly(
            "network",
            guarded([](SubAgent& self) { return self.builtin_options().network; }),
            "Whether its built-in tools may use the network (its own wish and its parent's)")
        .def_property_readonly(
            "sandbox_limits",
            guarded([](SubAgent& self) { return sandbox_limits_dict(self.builtin_options().sandbox_limits); }),
            "The limits of each of its sandboxed commands (the stricter of its own and its parent's)")
        .def_property_readonly(
            "sandbox_reads",
            guarded([](SubAgent& self) { return sandbox_reads_to_py(self.builtin_options().sandbox_reads); }),
            "None or the real paths its sandboxed commands may read besides the system folders and the workspace "
            "(its own list narrowed by its parent's)")
        .def_property_readonly(
            "sandbox_git_writes",
            guarded([](SubAgent& self) { return self.builtin_options().sandbox_git_writes; }),
            "Whether its sandboxed commands may change .git/config, hooks and info (its own wish and its parent's)")
        .def_property_readonly("messages", guarded([](SubAgent& self) { return converted_messages(self, false); }))
        .def_property_readonly(
            "messages_with_system",
            guarded([](SubAgent& self) { return converted_messages(self, true); }),
            "Message list with description prepended as the system role.\n"
            "Usage: my_model(sub.messages_with_system, sub.tool_schemas())")
        .def_property_readonly("description", guarded([](SubAgent& self) { return self.description; }))
        .def_property(
            "system_prompt",
            guarded([](SubAgent& self) { return self.system_prompt(); }),
            guarded([](SubAgent& self, py::handle prompt) { self.own_system_prompt = system_prompt_from(prompt); }),
            "The system prompt of the subagent's conversation; its description unless one was given.\n"
            "Assigning None makes the description serve again.")
        .def_property_readonly("model", guarded([](SubAgent& self) { return python_object_of(self.model); }))
        .def_property_readonly(
            "tool_use_id",
            guarded([](SubAgent& self) { return self.parent_tool_use_id; }),
            "Id of the parent's tool_use block that the current (or last) delegated task answers, or None")
        .def_property_readonly("last_answer", guarded([](SubAgent& self) { return self.conversation.last_answer; }))
        .def_property_readonly(
            "pending_calls",
            guarded([](SubAgent& self) { return json_to_py(waiting_calls(self.conversation, self.tools)); }),
            "The calls of its run waiting to be resolved at the engine (engine.resolve), its nested subagents' too\n"
            "(those with 'agent', their path below this subagent); its run goes on once none is left")
        .def("__repr__", guarded([](SubAgent& self) { return self.repr(); }));
}

}  // namespace tallwick
