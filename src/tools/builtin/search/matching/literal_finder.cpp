// Skips through text to the rarest byte of the literal (either case of it when caseless), then compares the rest.
#include "tools/builtin/search/matching/literal_finder.hpp"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tools/builtin/io/byte_search.hpp"

namespace tallwick {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// How often a lower-case byte turns up in source code and prose, in both
// cases together; lower is rarer.
int frequency(char c) {
    static const char kLettersByFrequency[] = "etaoinsrlcdhumpfgybwvkxjqz";
    if (const char* at = std::strchr(kLettersByFrequency, c); at != nullptr && c != '\0') {
        return 30 + static_cast<int>(sizeof kLettersByFrequency - static_cast<size_t>(at - kLettersByFrequency));
    }
    if (c == ' ' || c == '\n' || c == '\t') return 60;
    if (c >= '0' && c <= '9') return 25;
    if (c != '\0' && std::strchr("_.,;:()=\"'-/", c) != nullptr) return 25;
    return 10;
}

size_t least_frequent(std::string_view needle) {
    size_t best = 0;
    for (size_t i = 1; i < needle.size(); ++i) {
        if (frequency(needle[i]) < frequency(needle[best])) best = i;
    }
    return best;
}

// The first of either byte in [from, to), or `to`.
const char* find_either(const char* from, const char* to, char a, char b) {
#if defined(__SSE2__)
    const __m128i want_a = _mm_set1_epi8(a);
    const __m128i want_b = _mm_set1_epi8(b);
    for (; to - from >= 16; from += 16) {
        __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
        int mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(block, want_a), _mm_cmpeq_epi8(block, want_b)));
        if (mask != 0) return from + __builtin_ctz(static_cast<unsigned>(mask));
    }
#endif
    for (; from < to; ++from) {
        if (*from == a || *from == b) return from;
    }
    return to;
}

bool equal_caseless(const char* text, std::string_view lowered) {
    for (size_t i = 0; i < lowered.size(); ++i) {
        if (lower(text[i]) != lowered[i]) return false;
    }
    return true;
}

}  // namespace

LiteralFinder::LiteralFinder(std::string_view literal, bool caseless) : needle_(literal), caseless_(caseless) {
    if (!caseless_) return;
    for (char& c : needle_) c = lower(c);
    anchor_ = least_frequent(needle_);
}

size_t LiteralFinder::find(std::string_view text, size_t from, size_t to) const {
    if (!caseless_) return find_bytes(text.substr(0, to), needle_, from);
    return find_caseless(text, from, to);
}

size_t LiteralFinder::find_caseless(std::string_view text, size_t from, size_t to) const {
    if (from > to || needle_.size() > to - from) return std::string_view::npos;
    const char* begin = text.data();
    // The anchor positions at which the whole needle still fits.
    const char* scan = begin + from + anchor_;
    const char* scan_end = begin + (to - needle_.size()) + anchor_ + 1;
    char a = needle_[anchor_];
    char b = upper(a);
    while (scan < scan_end) {
        const char* hit = find_either(scan, scan_end, a, b);
        if (hit == scan_end) break;
        const char* start = hit - anchor_;
        if (equal_caseless(start, needle_)) return static_cast<size_t>(start - begin);
        scan = hit + 1;
    }
    return std::string_view::npos;
}

}  // namespace tallwick
