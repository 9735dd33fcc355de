// Unwrapping and splitting a URL the way the standard library's opener does before it picks a handler.
#include "tools/builtin/web/url_scheme.hpp"

#include <algorithm>
#include <string_view>

namespace tallwick {
namespace {

// The opener strips every kind of white space; only ASCII white space is
// stripped here, so a URL led by another kind keeps it in its scheme, which
// then names no scheme that is allowed: the check errs on refusing.
std::string_view stripped(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\r\v\f\x1c\x1d\x1e\x1f";
    size_t first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::string_view unwrapped(std::string_view url) {
    url = stripped(url);
    if (url.size() >= 2 && url.front() == '<' && url.back() == '>') url = stripped(url.substr(1, url.size() - 2));
    if (url.starts_with("URL:")) url = stripped(url.substr(4));
    return url;
}

}  // namespace

std::optional<std::string> url_scheme(const std::string& url) {
    std::string_view text = unwrapped(url);
    size_t end = text.find_first_of(":/");
    if (end == 0 || end == std::string_view::npos || text[end] != ':') return std::nullopt;
    std::string scheme(text.substr(0, end));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return scheme;
}

}  // namespace tallwick
