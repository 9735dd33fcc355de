// Python class Engine. Every member holds the engine's call guard while it runs.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <filesystem>
#include <optional>

#include "agents/maybe_compact.hpp"
#include "agents/subagent.hpp"
#include "agents/subagent_tool.hpp"
#include "engine/engine.hpp"
#include "tools/builtin/builtin_tools.hpp"
#include "module/bindings.hpp"
#include "module/builtin_selection.hpp"
#include "module/guarded.hpp"
#include "module/python_http_client.hpp"
#include "module/python_library.hpp"
#include "module/python_model.hpp"
#include "module/sandbox_reads_argument.hpp"
#include "module/value_bridge.hpp"
#include "module/sandbox_limits_argument.hpp"
#include "module/workspace_argument.hpp"
#include "module/python_function.hpp"

namespace py = pybind11;

namespace tallwick {
namespace {

// The list is created at its full length with empty slots, so each index must be filled before
// Python code sees it. If a conversion throws midway, the partly filled list is dropped and the
// exception goes on to the caller.
py::list to_py_list(const std::vector<Json>& values) {
    py::list list(values.size());
    for (size_t i = 0; i < values.size(); ++i) list[i] = json_to_py(values[i]);
    return list;
}

// The same for an array held in a single Json value. The static type of the argument picks the
// overload, so tool_schemas and messages can both call to_py_list whichever form the engine hands
// them.
py::list to_py_list(const Json& array) {
    py::list list(array.size());
    for (size_t i = 0; i < array.size(); ++i) list[i] = json_to_py(array[i]);
    return list;
}

// Gives the bare class name for error texts, such as "int" for 5. The __name__ attribute goes
// through str() first, so the cast to a C++ string starts from a str.
std::string type_name(py::handle value) { return py::str(py::type::of(value).attr("__name__")).cast<std::string>(); }

// A str or bytes value of the property `name`; anything else is a TypeError naming it.
std::string text_for(const char* name, py::handle value) {
    // Checked by hand so that the TypeError names the property and the type given; the cast alone
    // would fail with a general message. The constructor and the system_prompt setter both come
    // through here and so refuse the same values.
    if (!PyUnicode_Check(value.ptr()) && !PyBytes_Check(value.ptr())) {
        throw py::type_error(std::string(name) + " must be a str, not " + type_name(value));
    }
    // A str is encoded as UTF-8 here, while the contents of a bytes object are taken over
    // unchanged.
    return value.cast<std::string>();
}

SchemaStyle schema_style(bool rich_schema) { return rich_schema ? SchemaStyle::Rich : SchemaStyle::Plain; }

// A dict of str to str, as the environment takes it, in its own order; None
// stays none.
std::optional<EnvironmentVariables> bash_environment(py::handle given) {
    // None and an empty dict stay apart: None gives no value at all, {} gives a value that holds
    // an empty list. The bash_env property relies on this to return None for the one and {} for
    // the other.
    if (given.is_none()) return std::nullopt;
    if (!PyDict_Check(given.ptr())) {
        // tp_name can include the module for types defined in C, as in "collections.OrderedDict",
        // where type_name() would give the last part alone.
        throw py::type_error("bash_env must be a dict of str to str or None, not " +
                             std::string(Py_TYPE(given.ptr())->tp_name));
    }
    EnvironmentVariables variables;
    // reinterpret_borrow takes a reference of its own, so the dict stays alive through the loop.
    // Entries come in insertion order, and the first bad one raises before anything reaches the
    // engine.
    for (auto [key, value] : py::reinterpret_borrow<py::dict>(given)) {
        // Both halves must be str. Without this check a bytes key or value would pass the string
        // casts below, as pybind11 converts bytes to std::string too.
        if (!PyUnicode_Check(key.ptr()) || !PyUnicode_Check(value.ptr())) {
            throw py::type_error("bash_env must be a dict of str to str");
        }
        std::string name = key.cast<std::string>();
        std::string text = value.cast<std::string>();
        // An environment entry has the form NAME=VALUE and ends at a NUL. A name "A=B" with value
        // "c" would become "A=B=c" and be read as A with the value "B=c", and a NUL would cut the
        // entry short, so both are refused along with the empty name.
        if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos) {
            throw py::value_error("bash_env: not a variable name: " + py::repr(key).cast<std::string>());
        }
        // A value may be empty or contain '=', since the first '=' of an entry ends the name; a
        // NUL is the one character refused. The message names the variable but does not repeat its
        // value.
        if (text.find('\0') != std::string::npos) {
            throw py::value_error("bash_env: the value of " + name + " holds a NUL character");
        }
        variables.emplace_back(std::move(name), std::move(text));
    }
    return variables;
}

// The byte limit given as the keyword `name`: a positive int; bool is refused
// too, as True bytes is a slip, not a limit. A large limit costs nothing until
// that much output or body arrives (or that large a file is made).
size_t byte_limit_of(py::handle value, const std::string& name) {
    // bool is a subclass of int in Python, so PyLong_Check alone accepts True; the second test is
    // what turns it away.
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) {
        throw py::value_error(name + " must be a positive int");
    }
    int overflow = 0;
    // Out-of-range ints are reported through `overflow` with no Python exception set, and the
    // returned value is then -1. So 2**63 gives overflow 1 and 2**63 - 1 is the largest limit
    // accepted.
    long long bytes = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    // Has to come before the sign test: for 2**63 `bytes` is -1, and the next line would otherwise
    // call a huge limit not positive. A hugely negative int gives overflow -1 and is caught there
    // together with 0 and ordinary negatives.
    if (overflow > 0) throw py::value_error(name + " is too large");
    if (overflow < 0 || bytes <= 0) throw py::value_error(name + " must be a positive int");
    return static_cast<size_t>(bytes);
}

// The hex escapes spell one UTF-8 character. A hex escape takes in every hex digit that follows
// it, so the last one must be followed by some other character, here the space.
constexpr const char* kEngineDoc =
    "\nLLM agent engine \xE2\x80\x94 message state + tool_use execution loop.\n\n"
    "The developer invokes the model directly; this engine handles only\n"
    "state management and tool execution.\n\n"
    "Args:\n"
    "    system_prompt: System prompt passed to the model (default: \"\")\n"
    "    tools: Whether to enable built-in tools (Read/Write/Edit/Bash/Grep/Glob) (default: True)\n";

}  // namespace

void bind_engine(py::module_& m) {
    py::classh<Engine> engine_class(m, "Engine", kEngineDoc);
    // It also has to come before the methods below: pybind11 writes a method's signature when the
    // method is defined, and a type not yet registered would appear under its C++ name in the text
    // of add_subagent.
    declare_subagent(m);  // after Engine, so the module still lists Engine first
    engine_class
        .def(py::init([](py::handle system_prompt, py::object tools, int32_t max_turns, py::object workspace,
                         bool network, bool respect_gitignore, bool parallel_tools, py::object bash_env,
                         py::object max_output_bytes, py::object max_edit_bytes, py::object max_web_bytes,
                         py::object sandbox_limits, py::handle sandbox_reads, bool sandbox_git_writes,
                         bool web_private) {
                 // The arguments are checked while this struct is filled, before any tool or
                 // engine exists, so a bad one raises out of the constructor with nothing half
                 // built. With several bad arguments, the first one read here decides which error
                 // the caller sees.
                 BuiltinToolOptions options;
                 options.workspace = workspace_directory(workspace);
                 options.network = network;
                 options.sandbox_reads = sandbox_reads_of(sandbox_reads);
                 options.sandbox_git_writes = sandbox_git_writes;
                 options.respect_gitignore = respect_gitignore;
                 options.bash_env = bash_environment(bash_env);
                 // The limits arrive as plain Python objects so that byte_limit_of can refuse them
                 // in its own words, naming the keyword. The defaults are turned into Python ints
                 // when the class is bound and pass through the same check.
                 options.max_output_bytes = byte_limit_of(max_output_bytes, "max_output_bytes");
                 options.max_edit_bytes = byte_limit_of(max_edit_bytes, "max_edit_bytes");
                 // The request is completed with defaults before it is stored, so the tools and
                 // the sandbox_limits property work from the completed limits and not from the
                 // None or partial dict the caller passed.
                 options.sandbox_limits = with_defaults(sandbox_limit_request(sandbox_limits));
                 // The members are filled by position, so the order here must follow the
                 // declaration of WebAccess. The body limit and web_private come back out through
                 // the max_web_bytes and web_private properties.
                 options.web = WebAccess{python_http_client("tallwick-request"), python_library(),
                                         byte_limit_of(max_web_bytes, "max_web_bytes"), web_private};
                 // The tools must be selected while `options` is still whole, because the next
                 // statement moves it into the engine. Creating the engine first would leave this
                 // call reading a moved-from struct.
                 std::vector<std::unique_ptr<ToolBase>> builtins = selected_builtin_tools(tools, options);
                 auto engine = std::make_shared<Engine>(text_for("system_prompt", system_prompt), max_turns,
                                                        std::move(builtins),
                                                        std::move(options));
                 // Set once the engine exists, as it is neither a constructor argument nor part of
                 // BuiltinToolOptions. No other thread can reach the engine yet, so no call guard
                 // is taken.
                 engine->set_parallel_tools(parallel_tools);
                 return engine;
             }),
             py::arg("system_prompt") = py::str(""), py::arg("tools") = true, py::arg("max_turns") = -1, py::kw_only(),
             py::arg("workspace") = py::none(), py::arg("network") = true, py::arg("respect_gitignore") = false,
             py::arg("parallel_tools") = true, py::arg("bash_env") = py::none(),
             py::arg("max_output_bytes") = kDefaultMaxOutputBytes, py::arg("max_edit_bytes") = kDefaultMaxEditBytes,
             py::arg("max_web_bytes") = kDefaultMaxWebBytes, py::arg("sandbox_limits") = py::none(),
             py::arg("sandbox_reads") = py::none(), py::arg("sandbox_git_writes") = false,
             py::arg("web_private") = false,
             "tools: True(default, enables builtins) | False | list[str] -> only the built-in tools named\n"
             "max_turns: -1(default, unlimited) | positive int -> ValueError when step count with tool_use exceeds "
             "limit\n"
             "workspace: None(default) | existing directory -> the file tools stay inside it, Bash runs sandboxed "
             "in it\n"
             "network: True(default) | False -> WebFetch/WebSearch refuse, sandboxed commands get no network\n"
             "respect_gitignore: True -> Glob and Grep skip .git and what .gitignore, .ignore and info/exclude "
             "exclude\n"
             "parallel_tools: True(default) runs consecutive read-only tool calls of one step at the same time\n"
             "bash_env: None(default) | dict[str, str] -> variables every Bash command gets on top of its "
             "environment (with a workspace: the host's, less every variable whose name looks like a secret)\n"
             "max_output_bytes: 8388608(default) | positive int -> Bash keeps at most this many bytes of a "
             "command's output: its first and last halves\n"
             "max_edit_bytes: 67108864(default) | positive int -> Edit refuses to grow a file past this size\n"
             "max_web_bytes: 10485760(default) | positive int -> WebFetch and WebSearch read at most this many "
             "bytes of an answer's body\n"
             "sandbox_limits: None(default) | dict -> limits of each sandboxed command: memory (bytes, default 4 GiB), "
             "processes (512), file_size (bytes, 8 GiB), cpu_seconds (None: only the time-out)\n"
             "sandbox_reads: None(default: everything but the secret places) | list of existing paths -> sandboxed "
             "commands read only the system folders, the workspace and these\n"
             "sandbox_git_writes: False(default) | True -> sandboxed commands may change .git/config, hooks and info\n"
             "web_private: False(default) | True -> WebFetch and WebSearch may reach loopback and private "
             "addresses (an intranet, a local server)")
        .def(
            "add",
            guarded([](Engine& self, const std::string& role, py::handle content) {
                // The content is converted before add() is entered, so a value that cannot become
                // JSON raises and leaves the conversation as it was.
                self.add(role, py_to_json(content));
            }),
            py::arg("role"), py::arg("content"), "Add a message to the conversation. role: 'user' | 'assistant'")
        .def(
            "step",
            guarded([](Engine& self, py::handle content) {
                // The two state checks come before the content is converted, so calling a finished
                // engine, or one with calls still pending, reports that state even when the
                // content is bad as well. Conversion is also the last thing that can fail before
                // step() itself begins.
                self.require_open();
                self.require_no_pending();
                return self.step(py_to_json(content));
            }),
            py::arg("content"), "Process model response. True=done, False=continue. Raises ValueError if called after done")
        .def(
            "cancel", [](Engine& self) { self.cancel(); },
            "Stop the running step from any thread: the running tool stops as soon as it can, and its\n"
            "result and that of every block not yet run is \"Error: Cancelled\". With no step running,\n"
            "ends the delegated runs of the subagents. Never refused as busy.")
        .def("reset", guarded([](Engine& self) { self.reset(); }), "Reset conversation history + SubAgent state")
        .def(
            "tool",
            guarded([](Engine& self, py::handle given_name, py::handle given_description, py::object schema,
                       bool read_only, bool rich_schema) {
                // The name and description are settled when tool() is called, before the function
                // to be decorated is known. The lambda below copies them, because `self` and these
                // locals belong to a call that is over by the time the decorator is applied.
                auto [name, description] = decorator_texts(given_name, given_description, "engine");
                Engine* engine = &self;
                return make_tool_decorator(
                    py::cast(engine, py::return_value_policy::reference), "tallwick tool decorator",
                    [engine, name, description, schema, read_only, rich_schema](py::object func) {
                        // guarded() covers the call to tool() alone, which has returned before
                        // Python applies the decorator. Registration changes the engine, so it
                        // takes a guard of its own for that later moment.
                        Engine::CallGuard apply_guard(*engine);
                        engine->register_tool(ToolSource::Function,
                                              make_function_tool(std::move(func), name, description, schema, read_only,
                                                                 schema_style(rich_schema)));
                    });
            }),
            py::arg("name"), py::arg("description") = py::none(), py::arg("schema") = py::none(), py::kw_only(), py::arg("read_only") = false,
            py::arg("rich_schema") = false,
            "Return a decorator that registers a Python function as a tool")
        .def(
            "register_tool",
            guarded([](Engine& self, py::object func, std::string name, std::string description, py::object schema,
                       bool read_only, bool rich_schema) {
                // The same registration as through the decorator, with the same ToolSource, but
                // done at once; the guard taken by guarded() therefore covers it and no second one
                // is needed.
                self.register_tool(ToolSource::Function,
                                   make_function_tool(std::move(func), std::move(name), std::move(description), schema,
                                                      read_only, schema_style(rich_schema)));
            }),
            py::arg("func"), py::arg("name"), py::arg("description"), py::arg("schema") = py::none(), py::kw_only(), py::arg("read_only") = false,
            py::arg("rich_schema") = false,
            "Register a tool directly without a decorator (Python function)")
        .def(
            "register_tool",
            guarded([](Engine& self, std::shared_ptr<ToolBase> tool) {
                // This is the second overload of register_tool. pybind11 tries them in the order
                // they are defined, and a call with just a tool object lacks the name and
                // description that the first one requires, so it ends up here. The Contrib source
                // keeps these tools apart from wrapped Python functions.
                self.register_tool(ToolSource::Contrib, std::move(tool));
            }),
            py::arg("tool"),
            "Register a Python/C++ tool object that inherits from ToolBase (contrib interface)")
        .def(
            "tool_schemas",
            guarded([](Engine& self, bool include_builtins) {
                // The schemas are copied into new Python objects, so a caller may edit the
                // returned list without changing what the engine holds.
                return to_py_list(self.tool_schemas(include_builtins));
            }),
            py::arg("include_builtins") = true,
            "All tool schemas. If include_builtins=False, returns only custom+subagent tools")
        .def(
            "add_subagent",
            guarded([](Engine& self, const std::string& name, std::shared_ptr<SubAgent> subagent) {
                // This is the free function add_subagent, not a method of Engine. The shared_ptr
                // keeps the C++ subagent alive for as long as either side still holds it.
                add_subagent(self, name, std::move(subagent));
            }),
            py::arg("name"), py::arg("subagent"), "Register a subagent")
        .def(
            "active_subagents",
            guarded([](Engine& self) { return active_subagents(self.tools()); }),
            "List of subagents currently in Running state")
        .def(
            "maybe_compact",
            guarded([](Engine& self, py::object model_fn, int32_t threshold) {
                self.require_no_pending();  // a summary would leave the pending calls' results without their calls
                // model_fn is moved into an adapter on the stack, through which the free function
                // maybe_compact can call it. The engine's guard is held for this whole call,
                // including the time model_fn takes to answer.
                PythonSummariser summariser(std::move(model_fn));
                return maybe_compact(self, summariser, threshold);
            }),
            py::arg("model_fn"), py::arg("threshold") = 80000,
            "If estimated tokens exceed threshold, compact messages using model_fn.\n"
            "Returns True=compacted, False=skipped. model_fn: (messages) -> content")
        .def_property(
            "system_prompt",
            guarded([](Engine& self) { return self.system_prompt(); }),
            guarded([](Engine& self, py::handle prompt) { self.set_system_prompt(text_for("system_prompt", prompt)); }))
        .def_property(
            "messages",
            guarded([](Engine& self) { return to_py_list(self.messages()); }),
            guarded([](Engine& self, py::handle value) {
                // Just a list, or a subclass of one, is accepted; a tuple or a generator raises
                // here, before the history is touched.
                if (!PyList_Check(value.ptr())) throw py::type_error("messages must be a list, not " + type_name(value));
                // Replacing the history while tool calls are pending could separate their results
                // from the calls they answer, so that is refused before any item is converted.
                self.require_no_pending();
                py::list items = py::reinterpret_borrow<py::list>(value);
                // Item by item: a value that cannot be converted leaves the messages before it.
                std::vector<Json> messages;
                // `messages` is declared outside the try so that the handler can still reach what
                // was converted. Given [a, b, bad, d], it installs a and b, drops the old history,
                // and the assignment still raises the error for bad; d is never looked at.
                try {
                    for (py::handle item : items) messages.push_back(py_to_json(item));
                } catch (...) {
                    self.replace_messages(std::move(messages));
                    throw;
                }
                // Reached when every item was converted. An empty list gets here too and clears
                // the conversation.
                self.replace_messages(std::move(messages));
            }),
            "Conversation message list. Can be replaced directly (e.g. after compact)")
        .def_property_readonly("done", guarded([](Engine& self) { return self.done(); }))
        .def_property_readonly("last_answer", guarded([](Engine& self) { return self.last_answer(); }))
        .def_property_readonly("tool_names", guarded([](Engine& self) { return self.tool_names(); }))
        .def(
            "set_tool_description",
            guarded([](Engine& self, const std::string& tool_name, std::string description) {
                // Takes the same guard as step(), so a description does not change while a step is
                // running.
                self.set_tool_description(tool_name, std::move(description));
            }),
            py::arg("tool_name"), py::arg("description"),
            "Replace the description of a builtin tool at runtime.\n"
            "tool_name: 'Read','Write','Edit','Bash','Grep','Glob','WebFetch','WebSearch'")
        .def(
            "get_tool_description",
            guarded([](Engine& self, const std::string& tool_name) { return self.get_tool_description(tool_name); }),
            py::arg("tool_name"), "Return the current description of a builtin tool (override or default)")
        .def_property_readonly(
            "max_turns",
            guarded([](Engine& self) { return self.max_turns(); }),
            "Configured max_turns value (-1=unlimited)")
        .def_property_readonly(
            "respect_gitignore",
            guarded([](Engine& self) { return self.builtin_options().respect_gitignore; }),
            "Whether Glob and Grep skip what the ignore files exclude")
        .def_property_readonly(
            "turn_count",
            guarded([](Engine& self) { return self.turn_count(); }),
            "Number of step() calls so far that included tool_use")
        .def_property_readonly(
            "workspace",
            guarded([](Engine& self) -> std::optional<std::string> {
                const auto& workspace = self.builtin_options().workspace;
                // The optional becomes None in Python through pybind11/stl.h; a workspace that is
                // set is returned as a plain str, not as a pathlib.Path.
                if (!workspace) return std::nullopt;
                return workspace->string();
            }),
            "The real path of the workspace directory, or None")
        .def_property_readonly(
            "network",
            guarded([](Engine& self) { return self.builtin_options().network; }),
            "Whether the built-in tools may use the network")
        .def_property_readonly(
            "sandbox_limits",
            guarded([](Engine& self) { return sandbox_limits_dict(self.builtin_options().sandbox_limits); }),
            "The limits of each sandboxed command: memory, processes, file_size, cpu_seconds")
        .def_property_readonly(
            "sandbox_reads",
            guarded([](Engine& self) { return sandbox_reads_to_py(self.builtin_options().sandbox_reads); }),
            "None (sandboxed commands read everything but the secret places) or the real paths they may read "
            "besides the system folders and the workspace")
        .def_property_readonly(
            "sandbox_git_writes",
            guarded([](Engine& self) { return self.builtin_options().sandbox_git_writes; }),
            "Whether sandboxed commands may change .git/config, .git/hooks and .git/info")
        .def_property_readonly(
            "bash_env",
            guarded([](Engine& self) -> py::object {
                const auto& variables = self.builtin_options().bash_env;
                if (!variables) return py::none();
                // A new dict is built on every read, in the order the variables are stored, so
                // editing it does not reach the commands. An engine created with bash_env={} gives
                // {} here, not None.
                py::dict copy;
                for (const auto& [name, value] : *variables) copy[py::str(name)] = py::str(value);
                return std::move(copy);
            }),
            "The variables every Bash command gets (a copy), or None")
        .def_property_readonly(
            "max_output_bytes",
            guarded([](Engine& self) { return self.builtin_options().max_output_bytes; }),
            "The most bytes of a command's output Bash keeps")
        .def_property_readonly(
            "max_edit_bytes",
            guarded([](Engine& self) { return self.builtin_options().max_edit_bytes; }),
            "The largest file Edit makes by growing one")
        .def_property_readonly(
            "max_web_bytes",
            guarded([](Engine& self) { return self.builtin_options().web.max_body_bytes; }),
            "The most bytes of an answer's body WebFetch and WebSearch read")
        .def_property_readonly(
            "web_private",
            guarded([](Engine& self) { return self.builtin_options().web.private_addresses; }),
            "Whether WebFetch and WebSearch may reach loopback and private addresses")
        .def("__repr__", guarded([](Engine& self) { return self.repr(); }));
}

}  // namespace tallwick
