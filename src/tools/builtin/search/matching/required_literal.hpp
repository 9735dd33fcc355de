// A byte string that every match of a content pattern contains, read off the pattern without running it.
#pragma once

#include <string>
#include <string_view>

namespace tallwick {

// The longest run of plain bytes that the pattern's top level requires in a
// fixed order with nothing between them ("static" and "inline" for
// "static\s+inline"; "ab" for "ab+c"). A line that lacks it cannot hold a
// match, so a search may skip straight to the lines that have it. Groups,
// classes and escapes that stand for more than one byte end a run; a
// top-level alternation, an inline option or anything not understood gives
// the empty string, which requires nothing.
std::string required_literal(std::string_view pattern);

}  // namespace tallwick
