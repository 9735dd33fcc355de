// Grep's language types: a type name stands for a fixed list of file globs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tallwick {

// The globs of a type (names are case-sensitive); nullptr for an unknown type.
const std::vector<std::string>* language_globs(const std::string& type);

}  // namespace tallwick
