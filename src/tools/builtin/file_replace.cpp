// Safe replacement of a file's content: temporary file beside it, then rename.
#include "tools/builtin/file_replace.hpp"

#include <sys/random.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "tools/builtin/file_descriptor.hpp"

namespace tallwick {
namespace {

// The kernel gives up on longer chains too (ELOOP).
constexpr int kMaxSymlinkHops = 40;
// Keeps ".<name>.<suffix>" within the 255-byte file-name limit.
constexpr size_t kMaxTemporaryStemBytes = 200;
constexpr int kTemporaryNameAttempts = 100;
constexpr uint64_t kCopyBufferBytes = 1 << 20;

std::string directory_of(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string file_name_of(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> read_link(const std::string& path) {
    std::vector<char> buffer(256);
    for (;;) {
        ssize_t length = ::readlink(path.c_str(), buffer.data(), buffer.size());
        if (length < 0) return std::nullopt;
        if (static_cast<size_t>(length) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(length));
        buffer.resize(buffer.size() * 2);
    }
}

// Renaming over a symbolic link would replace the link itself, so the rename
// has to target the file the link chain ends at (which may not exist yet).
std::string follow_symlinks(std::string path) {
    for (int hop = 0; hop < kMaxSymlinkHops; ++hop) {
        struct stat status;
        if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return path;
        std::optional<std::string> target = read_link(path);
        if (!target || target->empty()) return path;
        path = (*target)[0] == '/' ? *target : directory_of(path) + "/" + *target;
    }
    return path;
}

std::string random_suffix() {
    uint64_t bits = 0;
    if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
        bits = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
               (static_cast<uint64_t>(::getpid()) << 32);
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
    return text;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

// Through memory, for file systems that cannot copy ranges themselves.
bool copy_through_memory(const ContentPiece& piece, off_t offset, uint64_t remaining, int destination) {
    auto buffer = std::make_unique_for_overwrite<char[]>(kCopyBufferBytes);
    while (remaining > 0) {
        ssize_t got = ::pread(piece.source_fd, buffer.get(), std::min<uint64_t>(remaining, kCopyBufferBytes), offset);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;  // an error, or the source shrank meanwhile
        if (!write_all(destination, std::string_view(buffer.get(), static_cast<size_t>(got)))) return false;
        offset += got;
        remaining -= static_cast<uint64_t>(got);
    }
    return true;
}

bool copy_file_range_to(const ContentPiece& piece, int destination) {
    auto offset = static_cast<off_t>(piece.source_offset);
    uint64_t remaining = piece.source_length;
    while (remaining > 0) {
        ssize_t copied = ::copy_file_range(piece.source_fd, &offset, destination, nullptr, remaining, 0);
        if (copied > 0) {
            remaining -= static_cast<uint64_t>(copied);
            continue;
        }
        if (copied < 0 && errno == EINTR) continue;
        if (copied < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
            return copy_through_memory(piece, offset, remaining, destination);
        }
        return false;  // an error, or the source shrank meanwhile
    }
    return true;
}

bool write_pieces(int fd, std::span<const ContentPiece> pieces) {
    for (const ContentPiece& piece : pieces) {
        bool written = piece.source_fd >= 0 ? copy_file_range_to(piece, fd) : write_all(fd, piece.bytes);
        if (!written) return false;
    }
    return true;
}

// A truncating write would destroy the source ranges before they are copied,
// so they are read into memory first.
std::optional<std::vector<std::string>> read_file_ranges(std::span<const ContentPiece> pieces) {
    std::vector<std::string> ranges;
    for (const ContentPiece& piece : pieces) {
        if (piece.source_fd < 0) continue;
        std::string& range = ranges.emplace_back(piece.source_length, '\0');
        size_t done = 0;
        while (done < range.size()) {
            ssize_t got = ::pread(piece.source_fd, range.data() + done, range.size() - done,
                                  static_cast<off_t>(piece.source_offset + done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return std::nullopt;
            done += static_cast<size_t>(got);
        }
    }
    return ranges;
}

// Truncate-and-write, for files whose identity a rename would break.
ReplaceOutcome write_in_place(const std::string& target, std::span<const ContentPiece> pieces) {
    std::optional<std::vector<std::string>> ranges = read_file_ranges(pieces);
    if (!ranges) return ReplaceOutcome::write_failed;
    std::vector<ContentPiece> in_memory;
    auto range = ranges->begin();
    for (const ContentPiece& piece : pieces) {
        in_memory.push_back(ContentPiece::of_bytes(piece.source_fd >= 0 ? std::string_view(*range++) : piece.bytes));
    }

    FileDescriptor file = open_path(target, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!file) return ReplaceOutcome::cannot_open;
    bool written = write_pieces(file.get(), in_memory);
    bool closed = file.close();
    return written && closed ? ReplaceOutcome::replaced : ReplaceOutcome::write_failed;
}

// A new, exclusive file next to the target. Mode 0666 lets the umask decide
// the bits of a file that did not exist before, as a plain create would.
FileDescriptor create_temporary_beside(const std::string& target, std::string& temporary_path) {
    std::string stem = directory_of(target) + "/." + file_name_of(target).substr(0, kMaxTemporaryStemBytes) + ".";
    for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
        temporary_path = stem + random_suffix() + ".tmp";
        FileDescriptor file = open_path(temporary_path, O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (file || errno != EEXIST) return file;
    }
    return FileDescriptor();
}

// Owner before mode: changing the owner clears the set-user-id and set-group-id bits.
bool take_identity_of(int fd, const struct stat& original) {
    struct stat fresh;
    if (::fstat(fd, &fresh) != 0) return false;
    if ((fresh.st_uid != original.st_uid || fresh.st_gid != original.st_gid) &&
        ::fchown(fd, original.st_uid, original.st_gid) != 0) {
        return false;
    }
    return ::fchmod(fd, original.st_mode & 07777) == 0;
}

// nullopt: the temporary file cannot stand in for the target (the directory
// refuses new entries, or the file's owner cannot be given to it), so the
// caller writes in place.
std::optional<ReplaceOutcome> replace_through_temporary(const std::string& target, const struct stat* original,
                                                        std::span<const ContentPiece> pieces) {
    std::string temporary_path;
    FileDescriptor temporary = create_temporary_beside(target, temporary_path);
    if (!temporary) {
        if (original != nullptr && (errno == EACCES || errno == EPERM)) return std::nullopt;
        return ReplaceOutcome::cannot_open;
    }
    if (original != nullptr && !take_identity_of(temporary.get(), *original)) {
        temporary.close();
        ::unlink(temporary_path.c_str());
        return std::nullopt;
    }
    bool written = write_pieces(temporary.get(), pieces);
    bool closed = temporary.close();
    if (!written || !closed || ::rename(temporary_path.c_str(), target.c_str()) != 0) {
        ::unlink(temporary_path.c_str());
        return ReplaceOutcome::write_failed;
    }
    return ReplaceOutcome::replaced;
}

}  // namespace

ReplaceOutcome replace_file_content(const std::string& path, std::span<const ContentPiece> pieces) {
    if (path.empty() || path.back() == '/' || path.find('\0') != std::string::npos) return ReplaceOutcome::cannot_open;
    std::string target = follow_symlinks(path);

    struct stat original;
    if (::stat(target.c_str(), &original) != 0) {
        if (errno != ENOENT) return write_in_place(target, pieces);
        return replace_through_temporary(target, nullptr, pieces).value_or(ReplaceOutcome::cannot_open);
    }
    if (!S_ISREG(original.st_mode)) return write_in_place(target, pieces);

    // A rename would replace even a file we may not write; this open asks the
    // same permission question a truncating open would.
    if (!open_path(target, O_WRONLY)) return ReplaceOutcome::cannot_open;
    if (original.st_nlink > 1) return write_in_place(target, pieces);
    std::optional<ReplaceOutcome> outcome = replace_through_temporary(target, &original, pieces);
    return outcome ? *outcome : write_in_place(target, pieces);
}

}  // namespace tallwick
