// Showing the start of a line too long to show whole, as Read and Grep both do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tallwick {

// A minified bundle's line fits whole (they run to a few MiB); a longer one
// is data no model reads whole, and keeping it would let one line of a
// planted file fill the host's memory.
inline constexpr size_t kMaxShownLineBytes = size_t{4} << 20;

// How many of the first `max_bytes` bytes of `text` to show so that no UTF-8
// character is split: a character the cut would split is left out whole.
size_t utf8_cut_point(std::string_view text, size_t max_bytes);

// What follows the shown start of a cut line of `total` bytes.
std::string line_cut_note(size_t shown, uint64_t total);

}  // namespace tallwick
