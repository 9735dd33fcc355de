// Safe replacement of a file's content: temporary file beside it, then rename.
#include "tools/builtin/files/file_replace.hpp"

#include <sys/random.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

#include "tools/builtin/io/file_descriptor.hpp"

namespace tallwick {
namespace {

// The kernel gives up on longer chains too (ELOOP).
constexpr int kMaxSymlinkHops = 40;
// Keeps ".<name>.<suffix>" within the 255-byte file-name limit.
constexpr size_t kMaxTemporaryStemBytes = 200;
constexpr int kTemporaryNameAttempts = 100;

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

// Truncate-and-write, for files whose identity a rename would break. The
// truncation would destroy file ranges before they are copied, so they are
// read into memory first.
ReplaceOutcome write_in_place(const std::string& target, std::span<const ContentPiece> pieces) {
    std::vector<std::string> held;
    std::optional<std::vector<ContentPiece>> in_memory = hold_in_memory(pieces, held);
    if (!in_memory) return ReplaceOutcome::write_failed;

    FileDescriptor file = open_path(target, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!file) return ReplaceOutcome::cannot_open;
    bool written = write_content(file.get(), *in_memory);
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
    bool written = write_content(temporary.get(), pieces);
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
