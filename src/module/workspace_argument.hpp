// The workspace argument of Engine and SubAgent: a directory, as its real path.
#pragma once

#include <filesystem>
#include <optional>

#include <pybind11/pybind11.h>

namespace tallwick {

// The real path of an existing directory, from a str or os.PathLike; None
// stays none. Anything else that names no directory is a ValueError.
std::optional<std::filesystem::path> workspace_directory(pybind11::handle workspace);

}  // namespace tallwick
