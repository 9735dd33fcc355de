// Safe replacement of a file's content: temporary file beside it, then rename, all relative to its directory.
#include "tools/builtin/files/file_replace.hpp"

#include <sys/random.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <system_error>
#include <vector>

#include "tools/builtin/io/file_descriptor.hpp"
#include "tools/builtin/io/regular_file.hpp"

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

ReplaceResult failed_write(int error) { return {ReplaceOutcome::write_failed, error}; }

// An open for writing that never waits: a FIFO or device put in the file's
// place since it was looked at either fails to open (ENXIO) or is closed
// again. When no regular file is open, `refusal` says how to report it.
FileDescriptor open_regular_entry(const DirectoryEntry& entry, int flags, mode_t mode,
                                  std::optional<ReplaceResult>& refusal) {
    FileDescriptor file = open_entry(entry, entry.name, flags | O_NONBLOCK | O_NOCTTY, mode);
    int error = file ? regular_file_check(file.get()) : errno;
    if (error == 0) {
        int status_flags = ::fcntl(file.get(), F_GETFL);
        if (status_flags >= 0 && ::fcntl(file.get(), F_SETFL, status_flags & ~O_NONBLOCK) == 0) return file;
        error = errno;
    }
    refusal = ReplaceResult{error == kNotRegularFile ? ReplaceOutcome::not_regular : ReplaceOutcome::cannot_open};
    return FileDescriptor();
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
// read into memory first; it follows the open's check, so nothing refused is
// truncated.
ReplaceResult write_in_place(const DirectoryEntry& target, std::span<const ContentPiece> pieces) {
    std::vector<std::string> held;
    int error = 0;
    std::optional<std::vector<ContentPiece>> in_memory = hold_in_memory(pieces, held, error);
    if (!in_memory) return failed_write(error);

    std::optional<ReplaceResult> refusal;
    FileDescriptor file = open_regular_entry(target, O_WRONLY | O_CREAT, 0666, refusal);
    if (!file) return *refusal;
    if (::ftruncate(file.get(), 0) != 0) return failed_write(errno);
    if (int written = write_content(file.get(), *in_memory)) return failed_write(written);
    if (!file.close()) return failed_write(errno);
    return {};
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

// A file system too full for one more file fails the write, whether or not
// the file existed before.
bool out_of_space(int error) { return error == ENOSPC || error == EDQUOT; }

// The errno of writing, closing and renaming the temporary file, 0 when all succeeded.
int write_and_rename(FileDescriptor temporary, const std::string& temporary_name, const DirectoryEntry& target,
                     std::span<const ContentPiece> pieces) {
    int error = write_content(temporary.get(), pieces);
    if (!temporary.close() && error == 0) error = errno;
    int directory = target.directory.get();
    if (error == 0 && ::renameat(directory, temporary_name.c_str(), directory, target.name.c_str()) != 0) error = errno;
    return error;
}

// nullopt: the temporary file cannot stand in for the target (the directory
// refuses new entries, or the file's owner cannot be given to it), so the
// caller writes in place.
std::optional<ReplaceResult> replace_through_temporary(const DirectoryEntry& target, const struct stat* original,
                                                       std::span<const ContentPiece> pieces) {
    std::string temporary_name;
    FileDescriptor temporary = create_temporary_beside(target, temporary_name);
    if (!temporary) {
        if (out_of_space(errno)) return failed_write(errno);
        if (original != nullptr && (errno == EACCES || errno == EPERM)) return std::nullopt;
        return ReplaceResult{ReplaceOutcome::cannot_open};
    }
    if (original != nullptr && !take_identity_of(temporary.get(), *original)) {
        temporary.close();
        ::unlinkat(target.directory.get(), temporary_name.c_str(), 0);
        return std::nullopt;
    }
    if (int error = write_and_rename(std::move(temporary), temporary_name, target, pieces)) {
        ::unlinkat(target.directory.get(), temporary_name.c_str(), 0);
        return failed_write(error);
    }
    return ReplaceResult{};
}

}  // namespace

ReplaceResult replace_file_content(const DirectoryEntry& target, std::span<const ContentPiece> pieces) {
    if (target.error != 0) return {ReplaceOutcome::cannot_open};
    struct stat original;
    if (::fstatat(target.directory.get(), target.name.c_str(), &original, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return write_in_place(target, pieces);
        return replace_through_temporary(target, nullptr, pieces).value_or(ReplaceResult{ReplaceOutcome::cannot_open});
    }
    // A directory fails as a truncating open of it would.
    if (S_ISDIR(original.st_mode)) return {ReplaceOutcome::cannot_open};
    if (!S_ISREG(original.st_mode)) return {ReplaceOutcome::not_regular};

    // A rename would replace even a file we may not write; this open asks the
    // same permission question a truncating open would.
    std::optional<ReplaceResult> refusal;
    if (!open_regular_entry(target, O_WRONLY, 0, refusal)) return *refusal;
    if (original.st_nlink > 1) return write_in_place(target, pieces);
    std::optional<ReplaceResult> outcome = replace_through_temporary(target, &original, pieces);
    return outcome ? *outcome : write_in_place(target, pieces);
}

std::string write_failed_error(const std::string& path, int error) {
    return "Error: Write failed for: " + path + " (" + std::error_code(error, std::generic_category()).message() + ")";
}

}  // namespace tallwick
