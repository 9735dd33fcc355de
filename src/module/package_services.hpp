// What the module takes from the Python package shipped with it: the one place that names the package.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>

#include <pybind11/pybind11.h>

namespace tallwick {

// The package's exception class `name` (tallwick._errors: EngineBusy,
// TurnLimitExceeded, McpError), which native failures are raised as; `base`
// when the package cannot be imported.
pybind11::object package_exception(const char* name, PyObject* base);

// What awaiting `awaitable` on the event loop of the tallwick.arun driving this
// step gives (tallwick._awaiting.settle); a TypeError naming `what` without one.
pybind11::object awaited_on_run_loop(pybind11::handle awaitable, const std::string& what);

// (input schema, argument check) of a function tool with a rich schema
// (tallwick._rich_schema.describe_tool); `schema` None derives it.
pybind11::tuple rich_tool_description(pybind11::handle func, pybind11::handle schema);

// The check that converts a plain function tool's arguments by its annotations
// (tallwick._tool_arguments.plain_check); None when no parameter has a type to check.
pybind11::object plain_argument_check(pybind11::handle func);

// A function tool's return value as the model's text (tallwick._tool_results.result_text):
// dicts and lists as JSON, None as "(no output)", bytes decoded.
std::string tool_result_text(pybind11::handle value);

// Whether a failure is the package's ToolInputError: input the model must mend, reported without a traceback.
bool is_tool_input_error(const pybind11::error_already_set& error);

// When `answer` is a tallwick.Defer (tallwick.DEFER included): its reason, or
// nullopt inside for none; nullopt when it is something else.
std::optional<std::optional<std::string>> deferral_of(pybind11::handle answer);

// TypeError naming `what` when `callable` cannot take the positional arguments
// `names` (tallwick._signature.require_parameters): a hook or model mistaken
// in its parameters is refused when it is set, not at its first call.
void require_parameters(pybind11::handle callable, std::initializer_list<const char*> names, const char* what);

// Tells the package that function tool `name` raised `error` for `input`
// (tallwick._tool_failures.noted): the application hears of it, not only the model.
// Never fails: a failure to tell is dropped.
// `source` says what raised: "tool", or the hook ("before_tool", "after_tool").
void note_tool_failure(const std::string& name, pybind11::handle input, pybind11::handle error,
                       const char* source = "tool");

// Opens a URL or urllib Request reaching only public addresses, its redirects
// included (tallwick._public_web.open_public); needs the interpreter lock.
pybind11::object open_public_url(pybind11::handle request, std::optional<double> timeout);

// The one-line text of a web request the package refused or could not connect
// (tallwick._public_web.WebRefusal); nullopt for any other failure.
std::optional<std::string> web_refusal_text(const pybind11::error_already_set& error);

}  // namespace tallwick
