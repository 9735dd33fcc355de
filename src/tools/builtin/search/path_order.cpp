// Component-wise path comparison without splitting paths into components.
#include "tools/builtin/search/path_order.hpp"

#include <algorithm>

namespace tallwick {

bool path_order_less(std::string_view a, std::string_view b) {
    size_t common = std::min(a.size(), b.size());
    auto [at_a, at_b] = std::mismatch(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(common), b.begin());
    if (at_a == a.begin() + static_cast<std::ptrdiff_t>(common)) return a.size() < b.size();
    // The first difference: a component that ends here is a prefix of the other one.
    if (*at_a == '/') return true;
    if (*at_b == '/') return false;
    return static_cast<unsigned char>(*at_a) < static_cast<unsigned char>(*at_b);
}

}  // namespace tallwick
