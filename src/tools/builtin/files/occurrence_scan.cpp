// Chunked search of a file for the first and a second occurrence of a byte string.
#include "tools/builtin/files/occurrence_scan.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "tools/builtin/io/long_read_check.hpp"
#include "tools/builtin/io/read_some.hpp"
#include "tools/builtin/io/byte_search.hpp"

namespace tallwick {
namespace {

constexpr size_t kChunkBytes = 1 << 20;

}  // namespace

OccurrenceScan scan_for_occurrences(int fd, std::string_view needle) {
    OccurrenceScan scan;
    // An occurrence may start in the last needle.size() - 1 bytes of one
    // read and end in the next, so those bytes move to the buffer's front.
    const size_t carried = needle.empty() ? 0 : needle.size() - 1;
    const size_t capacity = kChunkBytes + carried;
    auto buffer = std::make_unique_for_overwrite<char[]>(capacity);
    size_t filled = 0;
    uint64_t buffer_offset = 0;  // file offset of buffer[0]
    uint64_t search_from = 0;    // file offset where the next occurrence may start
    LongReadCheck check_interrupt;

    for (;;) {
        check_interrupt();
        ssize_t got = read_some(fd, buffer.get() + filled, capacity - filled);
        if (got < 0) {
            scan.read_failed = true;
            return scan;
        }
        if (got == 0) break;
        filled += static_cast<size_t>(got);

        std::string_view window(buffer.get(), filled);
        for (size_t hit; (hit = find_bytes(window, needle, search_from - buffer_offset)) != std::string_view::npos;) {
            if (scan.first) {
                scan.repeated = true;
                return scan;
            }
            scan.first = buffer_offset + hit;
            search_from = *scan.first + 1;
        }

        size_t kept = std::min(carried, filled);
        std::memmove(buffer.get(), buffer.get() + filled - kept, kept);
        buffer_offset += filled - kept;
        filled = kept;
        search_from = std::max(search_from, buffer_offset);
    }
    scan.file_size = buffer_offset + filled;
    return scan;
}

}  // namespace tallwick
