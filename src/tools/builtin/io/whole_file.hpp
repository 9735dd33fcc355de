// Reading all of an open file into memory.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

namespace tallwick {

// A whole file's bytes, read without first zero-filling a buffer of its size.
struct FileBytes {
    std::unique_ptr<char[]> data;
    size_t size = 0;

    std::string_view view() const { return {data.get(), size}; }
};

// From the current offset to the end; nullopt when a read fails.
std::optional<FileBytes> read_whole_file(int fd);

}  // namespace tallwick
