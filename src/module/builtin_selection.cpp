// The built-in tools an engine is asked for, checked against the ones there are.
#include "module/builtin_selection.hpp"

#include <algorithm>
#include <string>

#include "tools/builtin/builtin_tools.hpp"

namespace py = pybind11;

namespace tallwick {
namespace {

// Turns the Python value given as tools into the built-in tools to create. selected_builtin_names
// builds a full set of tools just to learn the valid names, then answers a bool itself and sends a
// list or tuple through requested_names. selected_builtin_tools passes the checked names on to
// make_builtin_tools, this time with the caller's options.
constexpr const char* kToolsTypeError = "tools must be True, False or a list of built-in tool names, not ";

// Gives the class name for error texts, such as "int" for the value 3.
std::string type_name(py::handle value) { return py::str(py::type::of(value).attr("__name__")).cast<std::string>(); }

std::string joined_names(const std::vector<std::unique_ptr<ToolBase>>& tools) {
    std::string names;
    for (const auto& tool : tools) names += (names.empty() ? "" : ", ") + tool->name();
    return names;
}

// Keeps the names in the order given, duplicates included, and throws at the first bad item.
std::vector<std::string> requested_names(py::handle tools, const std::vector<std::unique_ptr<ToolBase>>& all) {
    std::vector<std::string> names;
    for (py::handle item : tools) {
        // Checked before the cast because pybind11 also converts bytes to std::string, which would
        // let b"..." through as a name.
        if (!PyUnicode_Check(item.ptr())) {
            throw py::type_error("tools must list built-in tool names as str, not " + type_name(item));
        }
        std::string name = item.cast<std::string>();
        bool known = std::any_of(all.begin(), all.end(), [&](const auto& tool) { return tool->name() == name; });
        if (!known) {
            throw py::value_error("tools names an unknown built-in tool " + py::repr(item).cast<std::string>() +
                                  "; the built-in tools are " + joined_names(all));
        }
        names.push_back(std::move(name));
    }
    return names;
}

}  // namespace

std::vector<std::string> selected_builtin_names(py::handle tools) {
    std::vector<std::unique_ptr<ToolBase>> all = make_builtin_tools();
    // Only real bools count: 1, 0 and None go on to the TypeError below.
    if (PyBool_Check(tools.ptr())) {
        std::vector<std::string> names;
        if (tools.ptr() == Py_True) {
            for (const auto& tool : all) names.push_back(tool->name());
        }
        return names;
    }
    // A str is refused here although it can be iterated; otherwise "abc" would be read as the
    // three names "a", "b" and "c".
    if (!PyList_Check(tools.ptr()) && !PyTuple_Check(tools.ptr())) throw py::type_error(kToolsTypeError + type_name(tools));
    return requested_names(tools, all);
}

std::vector<std::unique_ptr<ToolBase>> selected_builtin_tools(py::handle tools, const BuiltinToolOptions& options) {
    return make_builtin_tools(options, selected_builtin_names(tools));
}

}  // namespace tallwick
