// The workspace argument: checked to name a directory and resolved to its real path once.
#include "module/workspace_argument.hpp"

#include <string>
#include <system_error>

namespace py = pybind11;

namespace tallwick {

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

}  // namespace tallwick
