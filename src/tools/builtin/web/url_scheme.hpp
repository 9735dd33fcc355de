// The scheme of a URL as the host's URL opener finds it, so that no spelling of a URL slips past a check of it.
#pragma once

#include <optional>
#include <string>

namespace tallwick {

// Leading and trailing white space, a "<...>" wrapping and a "URL:" prefix
// are removed as the opener removes them; the scheme is what precedes the
// first ':' when no '/' comes before it, lower-cased. None when there is no
// such part (the opener refuses such a URL itself).
std::optional<std::string> url_scheme(const std::string& url);

}  // namespace tallwick
