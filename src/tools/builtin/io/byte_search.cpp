// Byte-string search: skip with memchr to the needle's rarest byte, fall back to memmem when that stops paying.
#include "tools/builtin/io/byte_search.hpp"

#include <cstring>

namespace tallwick {
namespace {

// Candidates checked before the hit rate is judged, and the most candidates
// per byte scanned (one in this many) that keep the memchr skip worthwhile.
constexpr size_t kCandidatesBeforeJudging = 64;
constexpr size_t kBytesPerCandidateWorthwhile = 16;

// How common a byte is in source code and prose; lower is rarer.
int commonness(unsigned char byte) {
    if (byte == ' ' || byte == '\n' || byte == '\t' || byte == 'e' || byte == 't') return 9;
    if (byte >= 'a' && byte <= 'z') return 8;
    if (byte >= '0' && byte <= '9') return 6;
    if (byte != 0 && std::strchr("_.,;:()=\"'-/", byte) != nullptr) return 6;
    if (byte >= 0x80) return 5;
    if (byte >= 'A' && byte <= 'Z') return 4;
    if (byte >= 0x20) return 3;
    return 2;
}

size_t rarest_byte_index(std::string_view needle) {
    size_t rarest = 0;
    for (size_t i = 1; i < needle.size(); ++i) {
        if (commonness(static_cast<unsigned char>(needle[i])) < commonness(static_cast<unsigned char>(needle[rarest]))) {
            rarest = i;
        }
    }
    return rarest;
}

size_t find_with_memmem(std::string_view haystack, std::string_view needle, size_t from) {
    const void* hit = ::memmem(haystack.data() + from, haystack.size() - from, needle.data(), needle.size());
    return hit ? static_cast<size_t>(static_cast<const char*>(hit) - haystack.data()) : std::string_view::npos;
}

}  // namespace

size_t find_bytes(std::string_view haystack, std::string_view needle, size_t from) {
    if (from > haystack.size() || needle.size() > haystack.size() - from) return std::string_view::npos;
    if (needle.empty()) return from;

    const size_t anchor = rarest_byte_index(needle);
    const char* scan = haystack.data() + from + anchor;
    // One past the anchor position of the last start where the needle still fits.
    const char* scan_end = haystack.data() + (haystack.size() - needle.size()) + anchor + 1;
    size_t candidates = 0;
    while (scan < scan_end) {
        const char* found = static_cast<const char*>(std::memchr(scan, needle[anchor], static_cast<size_t>(scan_end - scan)));
        if (found == nullptr) return std::string_view::npos;
        const char* start = found - anchor;
        if (std::memcmp(start, needle.data(), needle.size()) == 0) return static_cast<size_t>(start - haystack.data());
        scan = found + 1;
        if (++candidates >= kCandidatesBeforeJudging &&
            candidates * kBytesPerCandidateWorthwhile > static_cast<size_t>(scan - haystack.data()) - from) {
            return find_with_memmem(haystack, needle, static_cast<size_t>(start - haystack.data()) + 1);
        }
    }
    return std::string_view::npos;
}

}  // namespace tallwick
