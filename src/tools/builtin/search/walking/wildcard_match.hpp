// Matching one ignore-file wildcard against a path or a name, with "/" ending every wildcard but "**".
#pragma once

#include <string_view>

namespace tallwick {

// "?" and "*" match within one path component, "[...]" is one byte of a set
// ("!" or "^" negates, ranges, [:alpha:]-style classes, never "/"), "\x" is a
// literal x. A run of stars that starts the pattern or follows a "/" and ends
// it or precedes a "/" also crosses components; "**/" matches zero or more
// leading directories. A malformed pattern (an unclosed set, a trailing
// backslash) matches nothing.
bool wildcard_matches(std::string_view pattern, std::string_view text);

// The length of the pattern's leading part that holds no wildcard or escape.
size_t literal_prefix_length(std::string_view pattern);

}  // namespace tallwick
