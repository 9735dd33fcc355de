// Reads a whole file into a buffer reused from file to file, refusing binary files.
#pragma once

#include <string_view>

#include "tools/builtin/io/whole_file.hpp"

namespace tallwick {

enum class LoadOutcome { text, binary, unreadable };

class FileBuffer {
public:
    // `name` is opened relative to the open directory (or the working
    // directory for AT_FDCWD). A file counts as binary when its first 512
    // bytes hold a zero byte; its remaining bytes are then not read.
    LoadOutcome load(int directory_fd, const char* name);
    // The same for a file already open for reading; the caller keeps it.
    LoadOutcome load_open(int fd);
    std::string_view bytes() const { return buffer_.bytes(); }

private:
    WholeFileBuffer buffer_;
};

}  // namespace tallwick
