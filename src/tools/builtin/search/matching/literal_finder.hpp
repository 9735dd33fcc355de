// Finding a required literal in a text, exactly or with ASCII letters in either case.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tallwick {

class LiteralFinder {
public:
    // Caseless finding folds ASCII letters only, as the regex engine does
    // without Unicode support.
    LiteralFinder(std::string_view literal, bool caseless);

    // The first occurrence starting at or after `from` and ending by `to`,
    // or std::string_view::npos.
    size_t find(std::string_view text, size_t from, size_t to) const;

private:
    size_t find_caseless(std::string_view text, size_t from, size_t to) const;

    std::string needle_;  // lower-cased when caseless
    bool caseless_;
    size_t anchor_ = 0;  // the needle byte searched for first: the one least likely in text
};

}  // namespace tallwick
