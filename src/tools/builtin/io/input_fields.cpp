// Field reading for built-in tool inputs.
#include "tools/builtin/io/input_fields.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace tallwick {
namespace {

// Reads typed fields from a tool's JSON input and reports failures by throwing. The optional
// readers share one lookup, which rejects a non-object and gives a null pointer for an absent key.
// The fallback therefore covers absence only: a key present with a JSON null still goes to
// conversion and raises a type error.
const Json* find_member(const Json& input, const char* key) {
    if (!input.is_object()) {
        throw Json::type_error::create(306, std::string("cannot use value() with ") + input.type_name(), &input);
    }
    auto it = input.find(key);
    return it == input.end() ? nullptr : &*it;
}

// NaN fails every comparison, so it is caught first; the bounds then keep the cast in range, since
// casting an unrepresentable double is undefined. 3e9 gives 2147483647, and -2.7 gives -2.
int32_t truncate_to_int32(double value) {
    if (std::isnan(value)) return 0;
    if (value >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    if (value <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

}  // namespace

std::string required_string(const Json& input, const char* key) {
    if (!input.is_object()) {
        throw Json::type_error::create(
            305, std::string("cannot use operator[] with a string argument with ") + input.type_name(), &input);
    }
    // The input is const, and the library's const operator[] requires the key to exist, so find is
    // used to detect a missing one.
    auto it = input.find(key);
    if (it == input.end()) throw std::invalid_argument(std::string("missing required field '") + key + "'");
    return it->get<std::string>();
}

std::string optional_string(const Json& input, const char* key, const std::string& fallback) {
    const Json* member = find_member(input, key);
    return member ? member->get<std::string>() : fallback;
}

bool optional_bool(const Json& input, const char* key, bool fallback) {
    const Json* member = find_member(input, key);
    return member ? member->get<bool>() : fallback;
}

int32_t optional_int32(const Json& input, const char* key, int32_t fallback) {
    const Json* member = find_member(input, key);
    if (member == nullptr) return fallback;
    switch (member->type()) {
        case Json::value_t::number_float: return truncate_to_int32(member->get<double>());
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        // Unlike floats, large integers wrap: 4294967297 becomes 1, while 4294967297.0 becomes
        // 2147483647.
        case Json::value_t::boolean: return member->get<int32_t>();
        default:
            throw Json::type_error::create(302, std::string("type must be number, but is ") + member->type_name(),
                                           member);
    }
}

}  // namespace tallwick
