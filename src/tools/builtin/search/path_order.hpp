// The order of Grep's results: paths compared component by component, each as bytes.
#pragma once

#include <string_view>

namespace tallwick {

// Equal to comparing the paths' components in turn as byte strings, so
// "a/b" sorts before "a-b" ("a" is a prefix of "a-b"), computed in one pass
// by letting "/" weigh less than any other byte.
bool path_order_less(std::string_view a, std::string_view b);

}  // namespace tallwick
