// Python class Engine. Every member holds the engine's call guard while it runs.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <filesystem>
#include <optional>
#include <system_error>

#include "agents/maybe_compact.hpp"
#include "agents/subagent.hpp"
#include "agents/subagent_tool.hpp"
#include "engine/engine.hpp"
#include "module/bindings.hpp"
#include "module/builtin_selection.hpp"
#include "module/value_bridge.hpp"
#include "tools/function_tool.hpp"

namespace py = pybind11;

namespace tallwick {
namespace {

py::list to_py_list(const std::vector<Json>& values) {
    py::list list(values.size());
    for (size_t i = 0; i < values.size(); ++i) list[i] = json_to_py(values[i]);
    return list;
}

py::list to_py_list(const Json& array) {
    py::list list(array.size());
    for (size_t i = 0; i < array.size(); ++i) list[i] = json_to_py(array[i]);
    return list;
}

std::string type_name(py::handle value) { return py::str(py::type::of(value).attr("__name__")).cast<std::string>(); }

// A str or bytes value of the property `name`; anything else is a TypeError naming it.
std::string text_for(const char* name, py::handle value) {
    if (!PyUnicode_Check(value.ptr()) && !PyBytes_Check(value.ptr())) {
        throw py::type_error(std::string(name) + " must be a str, not " + type_name(value));
    }
    return value.cast<std::string>();
}

SchemaStyle schema_style(bool rich_schema) { return rich_schema ? SchemaStyle::Rich : SchemaStyle::Plain; }

// The real path of an existing directory, from a str or os.PathLike; None
// stays none. Anything else that names no directory is a ValueError.
std::optional<std::filesystem::path> workspace_directory(py::handle workspace) {
    if (workspace.is_none()) return std::nullopt;
    std::string given = py::module_::import("os").attr("fsencode")(workspace).cast<std::string>();
    std::error_code error;
    std::filesystem::path real = std::filesystem::canonical(given, error);
    if (error || !std::filesystem::is_directory(real, error)) {
        throw py::value_error("workspace is not an existing directory: " + given);
    }
    return real;
}

constexpr const char* kEngineDoc =
    "\nLLM agent engine \xE2\x80\x94 message state + tool_use execution loop.\n\n"
    "The developer invokes the model directly; this engine handles only\n"
    "state management and tool execution.\n\n"
    "Args:\n"
    "    system_prompt: System prompt passed to the model (default: \"\")\n"
    "    tools: Whether to enable built-in tools (Read/Write/Edit/Bash/Grep/Glob) (default: True)\n";

}  // namespace

void bind_engine(py::module_& m) {
    using Guard = Engine::CallGuard;
    py::classh<Engine> engine_class(m, "Engine", kEngineDoc);
    declare_subagent(m);  // after Engine, so the module still lists Engine first
    engine_class
        .def(py::init([](std::string system_prompt, py::object tools, int32_t max_turns, py::object workspace,
                         bool network, bool respect_gitignore, bool parallel_tools) {
                 BuiltinToolOptions options;
                 options.workspace = workspace_directory(workspace);
                 options.network = network;
                 options.respect_gitignore = respect_gitignore;
                 std::vector<std::unique_ptr<ToolBase>> builtins = selected_builtin_tools(tools, options);
                 auto engine = std::make_shared<Engine>(std::move(system_prompt), false, max_turns, std::move(options));
                 for (auto& tool : builtins) engine->tools.add(ToolSource::Builtin, std::move(tool));
                 engine->conversation.parallel_tools = parallel_tools;
                 return engine;
             }),
             py::arg("system_prompt") = "", py::arg("tools") = true, py::arg("max_turns") = -1, py::kw_only(),
             py::arg("workspace") = py::none(), py::arg("network") = true, py::arg("respect_gitignore") = false,
             py::arg("parallel_tools") = true,
             "tools: True(default, enables builtins) | False | list[str] -> only the built-in tools named\n"
             "max_turns: -1(default, unlimited) | positive int -> ValueError when step count with tool_use exceeds "
             "limit\n"
             "workspace: None(default) | existing directory -> the file tools stay inside it, Bash runs sandboxed "
             "in it\n"
             "network: True(default) | False -> WebFetch/WebSearch refuse, sandboxed commands get no network\n"
             "respect_gitignore: True -> Glob and Grep skip .git and what .gitignore, .ignore and info/exclude "
             "exclude\n"
             "parallel_tools: True(default) runs consecutive read-only tool calls of one step at the same time")
        .def(
            "add",
            [](Engine& self, const std::string& role, py::handle content) {
                Guard guard(self);
                self.add(role, py_to_json(content));
            },
            py::arg("role"), py::arg("content"), "Add a message to the conversation. role: 'user' | 'assistant'")
        .def(
            "step",
            [](Engine& self, py::handle content) {
                Guard guard(self);
                self.require_open();
                return self.step(py_to_json(content));
            },
            py::arg("content"), "Process model response. True=done, False=continue. Raises ValueError if called after done")
        .def(
            "cancel", [](Engine& self) { self.cancel(); },
            "Stop the running step from any thread: the running tool stops as soon as it can, and its\n"
            "result and that of every block not yet run is \"Error: Cancelled\". With no step running,\n"
            "ends the delegated runs of the subagents. Never refused as busy.")
        .def(
            "reset",
            [](Engine& self) {
                Guard guard(self);
                self.reset();
            },
            "Reset conversation history + SubAgent state")
        .def(
            "tool",
            [](Engine& self, std::string name, std::string description, py::object schema, bool read_only,
               bool rich_schema) {
                Guard guard(self);
                Engine* engine = &self;
                return make_tool_decorator(
                    py::cast(engine, py::return_value_policy::reference), "tallwick tool decorator",
                    [engine, name, description, schema, read_only, rich_schema](py::object func) {
                        Guard apply_guard(*engine);
                        engine->tools.add(ToolSource::Function,
                                          make_function_tool(std::move(func), name, description, schema, read_only,
                                                             schema_style(rich_schema)));
                    });
            },
            py::arg("name"), py::arg("description"), py::arg("schema") = py::none(), py::kw_only(), py::arg("read_only") = false,
            py::arg("rich_schema") = false,
            "Return a decorator that registers a Python function as a tool")
        .def(
            "register_tool",
            [](Engine& self, py::object func, std::string name, std::string description, py::object schema,
               bool read_only, bool rich_schema) {
                Guard guard(self);
                self.tools.add(ToolSource::Function,
                               make_function_tool(std::move(func), std::move(name), std::move(description), schema, read_only,
                                                  schema_style(rich_schema)));
            },
            py::arg("func"), py::arg("name"), py::arg("description"), py::arg("schema") = py::none(), py::kw_only(), py::arg("read_only") = false,
            py::arg("rich_schema") = false,
            "Register a tool directly without a decorator (Python function)")
        .def(
            "register_tool",
            [](Engine& self, std::shared_ptr<ToolBase> tool) {
                Guard guard(self);
                self.tools.add(ToolSource::Contrib, std::move(tool));
            },
            py::arg("tool"),
            "Register a Python/C++ tool object that inherits from ToolBase (contrib interface)")
        .def(
            "tool_schemas",
            [](Engine& self, bool include_builtins) {
                Guard guard(self);
                return to_py_list(self.tool_schemas(include_builtins));
            },
            py::arg("include_builtins") = true,
            "All tool schemas. If include_builtins=False, returns only custom+subagent tools")
        .def(
            "add_subagent",
            [](Engine& self, const std::string& name, std::shared_ptr<SubAgent> subagent) {
                Guard guard(self);
                add_subagent(self, name, std::move(subagent));
            },
            py::arg("name"), py::arg("subagent"), "Register a subagent")
        .def(
            "active_subagents",
            [](Engine& self) {
                Guard guard(self);
                return active_subagents(self);
            },
            "List of subagents currently in Running state")
        .def(
            "maybe_compact",
            [](Engine& self, py::object model_fn, int32_t threshold) {
                Guard guard(self);
                return maybe_compact(self, model_fn, threshold);
            },
            py::arg("model_fn"), py::arg("threshold") = 80000,
            "If estimated tokens exceed threshold, compact messages using model_fn.\n"
            "Returns True=compacted, False=skipped. model_fn: (messages) -> content")
        .def_property(
            "system_prompt",
            [](Engine& self) {
                Guard guard(self);
                return self.system_prompt;
            },
            [](Engine& self, py::handle prompt) {
                Guard guard(self);
                self.system_prompt = text_for("system_prompt", prompt);
            })
        .def_property(
            "messages",
            [](Engine& self) {
                Guard guard(self);
                return to_py_list(self.conversation.messages);
            },
            [](Engine& self, py::handle value) {
                Guard guard(self);
                if (!PyList_Check(value.ptr())) throw py::type_error("messages must be a list, not " + type_name(value));
                py::list items = py::reinterpret_borrow<py::list>(value);
                self.conversation.messages.clear();
                for (py::handle item : items) self.conversation.messages.push_back(py_to_json(item));
            },
            "Conversation message list. Can be replaced directly (e.g. after compact)")
        .def_property_readonly("done", [](Engine& self) {
            Guard guard(self);
            return self.done;
        })
        .def_property_readonly("last_answer", [](Engine& self) {
            Guard guard(self);
            return self.conversation.last_answer;
        })
        .def_property_readonly("tool_names", [](Engine& self) {
            Guard guard(self);
            return self.tool_names();
        })
        .def(
            "set_tool_description",
            [](Engine& self, const std::string& tool_name, std::string description) {
                Guard guard(self);
                self.set_tool_description(tool_name, std::move(description));
            },
            py::arg("tool_name"), py::arg("description"),
            "Replace the description of a builtin tool at runtime.\n"
            "tool_name: 'Read','Write','Edit','Bash','Grep','Glob','WebFetch','WebSearch'")
        .def(
            "get_tool_description",
            [](Engine& self, const std::string& tool_name) {
                Guard guard(self);
                return self.get_tool_description(tool_name);
            },
            py::arg("tool_name"), "Return the current description of a builtin tool (override or default)")
        .def_property_readonly(
            "max_turns",
            [](Engine& self) {
                Guard guard(self);
                return self.max_turns;
            },
            "Configured max_turns value (-1=unlimited)")
        .def_property_readonly(
            "respect_gitignore",
            [](Engine& self) {
                Guard guard(self);
                return self.builtin_options().respect_gitignore;
            },
            "Whether Glob and Grep skip what the ignore files exclude")
        .def_property_readonly(
            "turn_count",
            [](Engine& self) {
                Guard guard(self);
                return self.turn_count;
            },
            "Number of step() calls so far that included tool_use")
        .def_property_readonly(
            "workspace",
            [](Engine& self) -> std::optional<std::string> {
                Guard guard(self);
                const auto& workspace = self.builtin_options().workspace;
                if (!workspace) return std::nullopt;
                return workspace->string();
            },
            "The real path of the workspace directory, or None")
        .def_property_readonly(
            "network",
            [](Engine& self) {
                Guard guard(self);
                return self.builtin_options().network;
            },
            "Whether the built-in tools may use the network")
        .def("__repr__", [](Engine& self) {
            Guard guard(self);
            return self.repr();
        });
}

}  // namespace tallwick
