// Safe replacement of a file's content: temporary file beside it, then rename, all relative to its directory.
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

// Keeps ".<name>.<suffix>" within the 255-byte file-name limit.
constexpr size_t kMaxTemporaryStemBytes = 200;
constexpr int kTemporaryNameAttempts = 100;

// Every open is relative to the entry's directory and never follows a link:
// the entry's name is no link when it was located, and one swapped in since
// is refused rather than followed.
FileDescriptor open_entry(const DirectoryEntry& entry, const std::string& name, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::openat(entry.directory.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return FileDescriptor(fd);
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
ReplaceOutcome write_in_place(const DirectoryEntry& target, std::span<const ContentPiece> pieces) {
    std::vector<std::string> held;
    std::optional<std::vector<ContentPiece>> in_memory = hold_in_memory(pieces, held);
    if (!in_memory) return ReplaceOutcome::write_failed;

    FileDescriptor file = open_entry(target, target.name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!file) return ReplaceOutcome::cannot_open;
    bool written = write_content(file.get(), *in_memory);
    bool closed = file.close();
    return written && closed ? ReplaceOutcome::replaced : ReplaceOutcome::write_failed;
}

// A new, exclusive file next to the target. Mode 0666 lets the umask decide
// the bits of a file that did not exist before, as a plain create would.
FileDescriptor create_temporary_beside(const DirectoryEntry& target, std::string& temporary_name) {
    std::string stem = "." + target.name.substr(0, kMaxTemporaryStemBytes) + ".";
    for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
        temporary_name = stem + random_suffix() + ".tmp";
        FileDescriptor file = open_entry(target, temporary_name, O_WRONLY | O_CREAT | O_EXCL, 0666);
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
std::optional<ReplaceOutcome> replace_through_temporary(const DirectoryEntry& target, const struct stat* original,
                                                        std::span<const ContentPiece> pieces) {
    std::string temporary_name;
    FileDescriptor temporary = create_temporary_beside(target, temporary_name);
    if (!temporary) {
        if (original != nullptr && (errno == EACCES || errno == EPERM)) return std::nullopt;
        return ReplaceOutcome::cannot_open;
    }
    if (original != nullptr && !take_identity_of(temporary.get(), *original)) {
        temporary.close();
        ::unlinkat(target.directory.get(), temporary_name.c_str(), 0);
        return std::nullopt;
    }
    bool written = write_content(temporary.get(), pieces);
    bool closed = temporary.close();
    int directory = target.directory.get();
    if (!written || !closed || ::renameat(directory, temporary_name.c_str(), directory, target.name.c_str()) != 0) {
        ::unlinkat(directory, temporary_name.c_str(), 0);
        return ReplaceOutcome::write_failed;
    }
    return ReplaceOutcome::replaced;
}

}  // namespace

ReplaceOutcome replace_file_content(const DirectoryEntry& target, std::span<const ContentPiece> pieces) {
    if (target.error != 0) return ReplaceOutcome::cannot_open;
    struct stat original;
    if (::fstatat(target.directory.get(), target.name.c_str(), &original, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return write_in_place(target, pieces);
        return replace_through_temporary(target, nullptr, pieces).value_or(ReplaceOutcome::cannot_open);
    }
    if (!S_ISREG(original.st_mode)) return write_in_place(target, pieces);

    // A rename would replace even a file we may not write; this open asks the
    // same permission question a truncating open would.
    if (!open_entry(target, target.name, O_WRONLY)) return ReplaceOutcome::cannot_open;
    if (original.st_nlink > 1) return write_in_place(target, pieces);
    std::optional<ReplaceOutcome> outcome = replace_through_temporary(target, &original, pieces);
    return outcome ? *outcome : write_in_place(target, pieces);
}

}  // namespace tallwick
