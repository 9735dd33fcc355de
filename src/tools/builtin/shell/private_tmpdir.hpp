// A temporary directory of one sandboxed command, removed with everything in it afterwards.
#pragma once

#include <optional>
#include <string>

#include "tools/builtin/io/file_descriptor.hpp"

namespace tallwick {

class PrivateTmpdir {
public:
    // A fresh directory (mode 0700) under the host's TMPDIR, else /tmp;
    // nullopt with errno set when it cannot be made.
    static std::optional<PrivateTmpdir> create();

    PrivateTmpdir(PrivateTmpdir&&) noexcept = default;
    PrivateTmpdir& operator=(PrivateTmpdir&&) = delete;
    ~PrivateTmpdir();

    const std::string& path() const { return path_; }

private:
    PrivateTmpdir(std::string path, FileDescriptor parent, std::string name)
        : path_(std::move(path)), parent_(std::move(parent)), name_(std::move(name)) {}

    std::string path_;
    // The directory is removed relative to its parent as it was when made.
    FileDescriptor parent_;
    std::string name_;
};

}  // namespace tallwick
