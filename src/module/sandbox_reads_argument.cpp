// Checking sandbox_reads at construction, so a mistyped path fails then and not at the first command.
#include "module/sandbox_reads_argument.hpp"

#include <filesystem>
#include <system_error>

namespace py = pybind11;

namespace tallwick {

std::optional<std::vector<std::string>> sandbox_reads_of(py::handle reads) {
    if (reads.is_none()) return std::nullopt;
    if (!py::isinstance<py::list>(reads) && !py::isinstance<py::tuple>(reads)) {
        throw py::value_error("sandbox_reads must be None or a list of paths");
    }
    py::object fsencode = py::module_::import("os").attr("fsencode");
    std::vector<std::string> paths;
    for (py::handle item : reads) {
        std::string given;
        try {
            given = fsencode(item).cast<std::string>();
        } catch (py::error_already_set&) {
            throw py::value_error("sandbox_reads: not a path: " + py::repr(item).cast<std::string>());
        }
        std::error_code error;
        std::filesystem::path real = std::filesystem::canonical(given, error);
        if (error) throw py::value_error("sandbox_reads: no such path: " + given);
        paths.push_back(real.string());
    }
    return paths;
}

py::object sandbox_reads_to_py(const std::optional<std::vector<std::string>>& reads) {
    if (!reads) return py::none();
    py::list paths;
    for (const std::string& path : *reads) paths.append(py::str(path));
    return std::move(paths);
}

}  // namespace tallwick
