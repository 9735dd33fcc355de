// Header lookup in a whole HTTP answer and in a failing one.
#include "core/http_client.hpp"

#include <algorithm>
#include <cctype>

namespace tallwick {
namespace {

bool same_name(const std::string& a, const std::string& b) {
    // Sizes are compared first because std::equal reads as many characters of `b` as `a` has. The
    // unsigned char parameters keep bytes above 127 from reaching std::tolower as negative values,
    // which it does not accept.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

std::optional<std::string> header_named(const HttpHeaders& headers, const std::string& name) {
    for (const auto& [header_name, value] : headers) {
        // With a repeated header the earliest entry wins.
        if (same_name(header_name, name)) return value;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> HttpAnswer::header(const std::string& name) const { return header_named(headers, name); }

std::optional<std::string> HttpFailure::header(const std::string& name) const { return header_named(headers, name); }

}  // namespace tallwick
