// Finding an exact byte string inside a larger one, fast on the text files tools edit.
#pragma once

#include <cstddef>
#include <string_view>

namespace tallwick {

// The position of the first occurrence of `needle` in `haystack` that starts
// at or after `from`, or std::string_view::npos. An empty needle is found at `from`.
size_t find_bytes(std::string_view haystack, std::string_view needle, size_t from = 0);

}  // namespace tallwick
