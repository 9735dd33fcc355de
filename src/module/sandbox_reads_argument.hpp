// The sandbox_reads argument of Engine and SubAgent: None, or a list of existing paths as real paths.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

namespace tallwick {

// None stays none; a list (or tuple) of str or os.PathLike naming existing
// paths becomes their real paths. A path that does not exist, or anything
// else, is a ValueError.
std::optional<std::vector<std::string>> sandbox_reads_of(pybind11::handle reads);

// As Python sees it: None or a list of str.
pybind11::object sandbox_reads_to_py(const std::optional<std::vector<std::string>>& reads);

}  // namespace tallwick
