// Glob patterns: their translation into anchored regular expressions and the two-way match rule.
#pragma once

#include <string>
#include <string_view>

#include "tools/builtin/search/matching/regex.hpp"

namespace tallwick {

// "*" and "?" stay within one path component, "**" crosses components (and
// eats a separator right after it), "{a,b}" is an alternation, everything
// else is literal. Never fails, though the result may not compile.
std::string glob_to_regex(std::string_view glob);

// Glob patterns always match case-insensitively.
Regex compile_glob(std::string_view glob);

// The relative path (components joined with "/") is tried first, then the
// file name alone, so "*.py" selects at any depth while "src/*.py" is held
// against the path. failed means a match limit was hit.
MatchStatus path_matches_glob(std::string_view relative_path, std::string_view file_name, const Regex& compiled);

}  // namespace tallwick
