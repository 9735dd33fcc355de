// Reading all of an open file into memory.
#pragma once

#include <cstddef>
#include <cstdint>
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

// A look at the first bytes of a file before the rest is read.
struct HeadCheck {
    size_t head_bytes = 0;
    // Files larger than this read their head alone first, so a refused large
    // file costs one small read instead of a full one.
    size_t read_head_alone_above = 0;
    // False stops the read: the rest of the file is of no use.
    bool (*accepts)(std::string_view head) = nullptr;
};

// partial: the buffer holds as many bytes as it may, and the file may go on.
enum class WholeRead { complete, refused, failed, partial };

// Holds one file at a time; its memory is kept from file to file, so reading
// many files costs an allocation only when a file is larger than any before.
class WholeFileBuffer {
public:
    // Replaces the content with the bytes from the descriptor's current
    // offset to its end: as many as its status reports, or until a read
    // finds nothing more when it reports none. The head check, when given, sees the first
    // head_bytes bytes (the whole file when shorter). A failing read keeps
    // the bytes read before it. No more than `max_bytes` are held: a larger
    // file reads as partial, to be gone on with by refill.
    WholeRead read(int fd, const HeadCheck* check = nullptr, size_t max_bytes = SIZE_MAX);
    // Drops the first `consumed` bytes, moves the rest to the front and reads
    // on until `max_bytes` are held (partial) or the file ends (complete).
    WholeRead refill(int fd, size_t consumed, size_t max_bytes);

    std::string_view bytes() const { return {data_.get(), size_}; }
    void clear() { size_ = 0; }
    // Hands the content over; the buffer starts empty again.
    FileBytes take();

private:
    void reserve(size_t capacity);

    std::unique_ptr<char[]> data_;
    size_t capacity_ = 0;
    size_t size_ = 0;
};

// From the current offset to the end; nullopt when a read fails.
std::optional<FileBytes> read_whole_file(int fd);

// The file at `path` (relative to the open directory, or absolute); nullopt
// when it cannot be opened or read, or is no regular file, or is a symbolic
// link and `follow_link` is false.
std::optional<FileBytes> read_whole_file_at(int directory_fd, const char* path, bool follow_link = true);

}  // namespace tallwick
