// The text form of web-search hits, shared by both search back ends.
#pragma once

#include <string>

namespace tallwick {

inline void append_hit_block(std::string& hits, const std::string& title, const std::string& url,
                             const std::string& summary) {
    hits += title + "\n" + url + "\n" + summary + "\n---\n";
}

inline std::string hits_or_no_results(std::string hits) { return hits.empty() ? "(no results)" : hits; }

}  // namespace tallwick
