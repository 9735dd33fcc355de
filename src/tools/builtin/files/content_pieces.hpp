// A new file content made of pieces: bytes in memory and byte ranges of open files.
#pragma once

#include <cerrno>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tallwick {

// One piece of a new file content: bytes held in memory, or a byte range of
// an open file (copied inside the kernel where the file system allows it).
struct ContentPiece {
    std::string_view bytes;
    int source_fd = -1;
    uint64_t source_offset = 0;
    uint64_t source_length = 0;

    static ContentPiece of_bytes(std::string_view bytes) { return {bytes, -1, 0, 0}; }
    static ContentPiece of_file_range(int fd, uint64_t offset, uint64_t length) { return {{}, fd, offset, length}; }
};

// The error for a source file that turns out shorter than a range of it:
// it changed while its content was copied.
inline constexpr int kSourceShrank = ENODATA;

// Writes the pieces in order to `fd`: 0, or the errno of the failure
// (kSourceShrank for a range the source no longer holds).
int write_content(int fd, std::span<const ContentPiece> pieces);

// The same content with every file range read into `held`, for writing to a
// file that a range comes from. nullopt when a range cannot be read in full,
// with `error` set as write_content would set it.
std::optional<std::vector<ContentPiece>> hold_in_memory(std::span<const ContentPiece> pieces,
                                                        std::vector<std::string>& held, int& error);

}  // namespace tallwick
