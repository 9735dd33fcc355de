// Python members of Engine and SubAgent for MCP servers: add_mcp_server, close, and the context manager. Each holds the call guard.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>

#include <optional>
#include <stdexcept>
#include <string>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "agents/subagent.hpp"
#include "engine/engine.hpp"
#include "mcp/mcp_server.hpp"
#include "mcp/stdio_transport.hpp"
#include "module/bindings.hpp"
#include "module/guarded.hpp"
#include "module/python_authorizer.hpp"
#include "module/python_http_client.hpp"
#include "module/python_process.hpp"
#include "module/value_bridge.hpp"

namespace py = pybind11;

namespace tallwick {
namespace {

// Help text shown by Python for add_mcp_server on both Engine and SubAgent. The 32 MiB is written
// out by hand here, while the real default is kDefaultMaxMessageBytes in the binding, so a change
// to one needs the same change to the other.
constexpr const char* kAddMcpServerDoc =
    "Connect to an MCP server and register its tools.\n"
    "command_or_url: list[str] -> stdio (spawn process), str -> streamable HTTP endpoint.\n"
    "env: entries laid over the inherited environment (stdio). cwd: working directory (stdio).\n"
    "headers: sent with every request (HTTP). timeout: seconds per request, None for no limit.\n"
    "elicitation: (message, schema) -> dict of fields, or None to decline.\n"
    "tool_prefix: put before each of the server's tool names, as the model sees them.\n"
    "tool_filter: the server's names of the tools to keep, or (name, description) -> bool; None keeps all.\n"
    "auth: a tallwick.OAuth that signs in to the server (HTTP) and sends its token with every request.\n"
    "max_message_bytes: the largest message taken from the server (32 MiB by default); a bigger one\n"
    "fails the call waiting for it.";

// A list is a command to spawn; anything else names the server's URL.
void read_target(McpServerOptions& options, py::handle command_or_url) {
    // Only a real list counts as a command. A tuple such as ("server", "--x") goes on to the
    // string cast below and is refused there.
    if (py::isinstance<py::list>(command_or_url)) {
        for (py::handle argument : command_or_url) options.command.push_back(py::cast<std::string>(argument));
        // Callers catch RuntimeError for every connection that fails.
        if (options.command.empty()) throw std::runtime_error(std::string(kStartFailure) + "the command is empty");
        return;
    }
    // The command stays empty on this path, and that is how server_options tells a URL from a
    // command.
    options.url = py::cast<std::string>(command_or_url);
}

// Reads a mapping through its items() and keeps their order. None gives an empty list, the same as
// an empty dict. `what` is used only in the error: {"X-Id": 1} passed as headers raises "headers
// must map str to str".
HeaderList string_pairs(py::handle mapping, const char* what) {
    HeaderList pairs;
    if (mapping.is_none()) return pairs;
    for (py::handle item : mapping.attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        // The types are checked before the casts because a cast to std::string would also take
        // bytes, and b"key" would then slip through as if it were a str.
        if (!py::isinstance<py::str>(pair[0]) || !py::isinstance<py::str>(pair[1])) {
            throw py::type_error(std::string(what) + " must map str to str");
        }
        pairs.emplace_back(pair[0].cast<std::string>(), pair[1].cast<std::string>());
    }
    return pairs;
}

// HTTP header names ignore case, so each name is compared in lower case: "Authorization" and
// "AUTHORIZATION" both match, "X-Authorization" does not.
bool has_authorization_header(const HeaderList& headers) {
    for (const auto& [name, value] : headers) {
        std::string lowered = name;
        // The parameter is unsigned char because std::tolower is undefined for negative values,
        // which the bytes of a non-ASCII name can be where char is signed.
        std::ranges::transform(lowered, lowered.begin(), [](unsigned char c) { return std::tolower(c); });
        if (lowered == "authorization") return true;
    }
    return false;
}

// Turns the Python timeout into an optional, where an empty one means no limit. 60 gives 60.0; 0,
// -1, nan and inf all raise ValueError.
std::optional<double> seconds(py::handle timeout) {
    if (timeout.is_none()) return std::nullopt;
    // bool is a subclass of int in Python, so without the first test True would pass as one
    // second.
    if (PyBool_Check(timeout.ptr()) || !PyNumber_Check(timeout.ptr())) {
        throw py::type_error("timeout must be a number of seconds or None");
    }
    double value = py::cast<double>(timeout);
    // The isfinite test is needed beside the comparison: nan <= 0 is false, so nan would otherwise
    // be accepted.
    if (!std::isfinite(value) || value <= 0) throw py::value_error("timeout must be a positive number of seconds or None");
    return value;
}

// A limit beyond what a size can hold is no limit at all.
size_t message_bytes(py::handle limit) {
    // None is refused here too, unlike for timeout. A caller who wants no limit passes a very
    // large int instead.
    if (PyBool_Check(limit.ptr()) || !PyLong_Check(limit.ptr())) throw py::type_error("max_message_bytes must be an int");
    int overflow = 0;
    // An int too large for long long sets `overflow` to 1 or -1 instead of raising. So 2**70
    // becomes SIZE_MAX and -2**70 is refused. A plain -1 leaves `overflow` at 0 and is caught by
    // value <= 0.
    long long value = PyLong_AsLongLongAndOverflow(limit.ptr(), &overflow);
    if (overflow > 0) return SIZE_MAX;
    if (overflow < 0 || value <= 0) throw py::value_error("max_message_bytes must be a positive number of bytes");
    return static_cast<size_t>(value);
}

// None gives an empty handler, which tests false, so a missing callback can be told from one that
// declines.
ElicitationHandler python_elicitation(py::object handler) {
    if (handler.is_none()) return {};
    if (!PyCallable_Check(handler.ptr())) throw py::type_error("elicitation must be callable or None");
    // The lambda holds its own reference to the callable, so the callable lives as long as the
    // handler does. It works on Python objects without taking the GIL, so whoever calls, copies or
    // destroys it must hold the GIL.
    return [handler](const std::string& message, const Json& schema) -> std::optional<Json> {
        py::object answer = handler(py::str(message), json_to_py(schema));
        // Only None declines. An empty dict is an answer with no fields and goes on to py_to_json.
        if (answer.is_none()) return std::nullopt;
        return py_to_json(answer);
    };
}

// Checks and converts the Python arguments into one options value. The target is read first,
// because which of the other arguments are allowed depends on it.
McpServerOptions server_options(const std::string& name, py::handle command_or_url, py::handle env, py::handle cwd,
                                py::handle headers, py::handle timeout, py::object elicitation,
                                std::optional<std::string> tool_prefix, py::object tool_filter, py::object auth,
                                py::handle max_message_bytes) {
    McpServerOptions options;
    options.name = name;
    read_target(options, command_or_url);
    // read_target throws on an empty list, so a command that is not empty means stdio, and an
    // empty one means a URL was given.
    bool over_stdio = !options.command.empty();
    // These checks ask whether an argument was given, not whether it holds anything: env={} with a
    // URL is refused as well.
    if (!over_stdio && (!env.is_none() || !cwd.is_none())) throw py::value_error("env and cwd apply to a command, not a URL");
    if (over_stdio && !headers.is_none()) throw py::value_error("headers apply to a URL, not a command");
    if (over_stdio && !auth.is_none()) throw py::value_error("auth applies to a URL, not a command");
    options.env = string_pairs(env, "env");
    // os.fspath lets cwd be a str or a path object such as pathlib.Path, and raises TypeError for
    // something like a number.
    if (!cwd.is_none()) options.cwd = py::cast<std::string>(py::module_::import("os").attr("fspath")(cwd));
    options.headers = string_pairs(headers, "headers");
    options.timeout = seconds(timeout);
    options.max_message_bytes = message_bytes(max_message_bytes);
    options.elicitation = python_elicitation(std::move(elicitation));
    options.tool_prefix = tool_prefix.value_or("");
    options.tool_filter = python_tool_filter(std::move(tool_filter));
    options.authorizer = python_authorizer(std::move(auth));
    // This needs both the headers and the authorizer filled in above. Each would supply the same
    // header, so a request would have two sources for it.
    if (options.authorizer && has_authorization_header(options.headers)) {
        throw py::value_error("headers must not hold an Authorization header when auth is given");
    }
    options.processes = python_process_starter();
    options.http = python_http_client("tallwick-mcp-request");
    return options;
}

// The members on `Owner` (Engine or SubAgent), whose servers' tools join its own.
template <typename Owner>
void add_mcp_members(py::module_& m, const char* class_name, const char* close_doc) {
    // The borrow does not check the type, so `class_name` must name the very class bound for
    // `Owner`.
    auto owner_class = py::reinterpret_borrow<py::classh<Owner>>(m.attr(class_name));
    owner_class
        .def(
            "add_mcp_server",
            guarded([](Owner& self, const std::string& name, py::object command_or_url, py::object env,
                       py::object cwd, py::object headers, py::object timeout, py::object elicitation,
                       std::optional<std::string> tool_prefix, py::object tool_filter, py::object auth,
                       py::object max_message_bytes) {
                // server_options runs as an argument of this call, so a bad value raises before
                // add_mcp_server is entered and nothing is connected.
                add_mcp_server(self.tool_sets(), server_options(name, command_or_url, env, cwd, headers, timeout,
                                                    std::move(elicitation), std::move(tool_prefix),
                                                    std::move(tool_filter), std::move(auth), max_message_bytes));
            }),
            py::arg("name"), py::arg("command_or_url"), py::kw_only(), py::arg("env") = py::none(),
            py::arg("cwd") = py::none(), py::arg("headers") = py::none(), py::arg("timeout") = 60.0,
            py::arg("elicitation") = py::none(), py::arg("tool_prefix") = py::none(),
            py::arg("tool_filter") = py::none(), py::arg("auth") = py::none(),
            py::arg("max_message_bytes") = kDefaultMaxMessageBytes, kAddMcpServerDoc)
        .def(
            "close",
            guarded([](Owner& self) { self.close(); }), close_doc)
        .def("__enter__", [](py::object self) { return self; })
        .def(
            "__exit__",
            guarded([](Owner& self, py::handle, py::handle, py::handle) { self.close(); }),
            py::arg("exc_type"), py::arg("exc_value"), py::arg("traceback"));
}

}  // namespace

// Engine and SubAgent must already be attributes of the module; otherwise the lookup in
// add_mcp_members raises AttributeError.
void bind_mcp(py::module_& m) {
    add_mcp_members<Engine>(m, "Engine",
                            "Stop every stdio MCP server and end every HTTP session, its subagents' too.\n"
                            "A second call does nothing.");
    add_mcp_members<SubAgent>(m, "SubAgent",
                              "Stop every stdio MCP server and end every HTTP session of the subagent and of its\n"
                              "nested subagents. A second call does nothing.");
}

}  // namespace tallwick
