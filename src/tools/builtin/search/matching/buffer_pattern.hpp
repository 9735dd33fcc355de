// The form of a content pattern that may run over many lines at once without changing which lines match.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tallwick {

// The pattern rewritten so that nothing in it can match a line feed
// ("\s" becomes "[^\S\n]", "[^;]" can no longer run into the next line), so
// a search over many lines stops at each line's end and finds every match
// that a line searched alone has, at the same place.
//
// nullopt when that cannot be guaranteed: constructs whose outcome depends
// on text beyond the line (negative or atomic look-arounds, possessive
// quantifiers, \A \Z \z \G \K, backtracking verbs), escapes that may stand
// for a line feed (\n \x \o \c \u, digits, \R \X \C \p \P), literal line
// feeds, \Q, POSIX classes, and inline options other than (?i).
std::optional<std::string> single_line_buffer_pattern(std::string_view pattern);

}  // namespace tallwick
