// Finding where a byte string occurs in an open file, reading it in chunks.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tallwick {

struct OccurrenceScan {
    bool read_failed = false;
    std::optional<uint64_t> first;  // file offset of the first occurrence
    bool repeated = false;          // another occurrence starts after the first one's first byte
    uint64_t file_size = 0;         // bytes read; valid when the scan ran to the end
};

// Reads the file from its current offset to the end (or until a second
// occurrence shows up), holding only one chunk plus the needle's length in
// memory. Stops between chunks for a cancel (throws Cancelled).
OccurrenceScan scan_for_occurrences(int fd, std::string_view needle);

}  // namespace tallwick
