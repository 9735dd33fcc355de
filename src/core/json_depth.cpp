// The nesting check of JSON texts from outside: brackets counted outside strings, before nlohmann parses.
#include "core/json_depth.hpp"

#include <string>

namespace tallwick {

JsonTooDeep::JsonTooDeep()
    : std::runtime_error("message nested deeper than " + std::to_string(kMaxJsonDepth) + " levels") {}

bool nests_deeper_than(std::string_view text, size_t limit) {
    size_t depth = 0;
    bool in_string = false;
    for (size_t at = 0; at < text.size(); ++at) {
        char c = text[at];
        if (in_string) {
            if (c == '\\') {
                ++at;  // the escaped character cannot end the string
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

Json parse_outside_json(std::string_view text, bool allow_exceptions) {
    if (nests_deeper_than(text, kMaxJsonDepth)) throw JsonTooDeep();
    return Json::parse(text, nullptr, allow_exceptions, false);
}

}  // namespace tallwick
