// Header lookup in a whole HTTP answer.
#include "core/http_client.hpp"

#include <algorithm>
#include <cctype>

namespace tallwick {
namespace {

bool same_name(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

}  // namespace

std::optional<std::string> HttpAnswer::header(const std::string& name) const {
    for (const auto& [header_name, value] : headers) {
        if (same_name(header_name, name)) return value;
    }
    return std::nullopt;
}

}  // namespace tallwick
