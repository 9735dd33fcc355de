// What a content pattern's text allows the line search to take as shortcuts.
#pragma once

#include <string_view>

namespace tallwick {

// No metacharacter and no line break: the pattern means exactly its bytes,
// so a plain substring search finds the same lines.
bool is_plain_literal(std::string_view pattern);

// Every match the pattern has inside one line is also a match, at the same
// place, when it runs over a whole run of lines with "^" and "$" at every
// line break. False for constructs whose outcome can change when more text
// lies around the line: negative or atomic look-arounds, possessive
// quantifiers, \A \Z \z \G \K, backtracking verbs, changes of the newline
// convention and most inline option groups.
bool allows_whole_buffer_search(std::string_view pattern);

}  // namespace tallwick
