// Host names of the web-search services WebSearch talks to, kept in one place.
#pragma once

namespace tallwick {

// Brave Search web-search API; requests go to https://<host>/res/v1/web/search.
inline constexpr const char* kBraveSearchHost = "api.search.brave.com";

// DuckDuckGo's script-free results page; requests go to https://<host>/html/.
inline constexpr const char* kDuckDuckGoHtmlHost = "html.duckduckgo.com";

}  // namespace tallwick
