// Where a long line is cut, and the note that says so.
#include "tools/builtin/io/line_cut.hpp"

namespace tallwick {

size_t utf8_cut_point(std::string_view text, size_t max_bytes) {
    if (text.size() <= max_bytes) return text.size();
    // The bytes 10xxxxxx before the cut continue a character that starts at
    // the lead byte before them; it is whole only if that many bytes fit.
    auto byte_at = [&](size_t at) { return static_cast<unsigned char>(text[at]); };
    size_t continuations = 0;
    while (continuations < 3 && continuations < max_bytes && (byte_at(max_bytes - 1 - continuations) & 0xC0) == 0x80) {
        ++continuations;
    }
    if (continuations == max_bytes) return max_bytes;
    unsigned char lead = byte_at(max_bytes - 1 - continuations);
    size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (lead >= 0x80 && continuations + 1 < length) return max_bytes - continuations - 1;
    return max_bytes;
}

std::string line_cut_note(size_t shown, uint64_t total) {
    return "[...line truncated: showing " + std::to_string(shown) + " of " + std::to_string(total) + " bytes...]";
}

}  // namespace tallwick
