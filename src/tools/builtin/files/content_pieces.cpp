// Writing a content made of pieces: memory bytes by write, file ranges copied inside the kernel.
#include "tools/builtin/files/content_pieces.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "tools/builtin/io/read_some.hpp"

namespace tallwick {
namespace {

// Walks a list of pieces in order and writes each at the destination's current position, so the
// caller positions the destination beforehand. The write helpers return 0 or an errno value, and
// the first failure ends the work with earlier bytes already written. A file range is offered to
// the kernel first and goes through a read and write loop where the kernel refuses it.
// hold_in_memory instead reads the ranges up front and turns them into byte pieces, which need no
// source file afterwards.
constexpr uint64_t kCopyBufferBytes = 1 << 20;

// Why a read or an in-kernel copy that returned `got` (0 or less) ended the copy.
int transfer_failure(ssize_t got) { return got < 0 ? errno : kSourceShrank; }

int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A write may accept fewer bytes than offered, so only the accepted part is dropped and
        // the loop offers the rest again.
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return 0;
}

// Through memory, for file systems that cannot copy ranges themselves.
int copy_through_memory(const ContentPiece& piece, off_t offset, uint64_t remaining, int destination) {
    auto buffer = std::make_unique_for_overwrite<char[]>(kCopyBufferBytes);
    while (remaining > 0) {
        size_t want = std::min<uint64_t>(remaining, kCopyBufferBytes);
        ssize_t got = read_some_at(piece.source_fd, buffer.get(), want, offset);
        if (got <= 0) return transfer_failure(got);
        if (int error = write_all(destination, std::string_view(buffer.get(), static_cast<size_t>(got)))) return error;
        offset += got;
        remaining -= static_cast<uint64_t>(got);
    }
    return 0;
}

int copy_file_range_to(const ContentPiece& piece, int destination) {
    auto offset = static_cast<off_t>(piece.source_offset);
    uint64_t remaining = piece.source_length;
    while (remaining > 0) {
        // The kernel advances `offset` itself; the null destination offset makes it use and
        // advance the destination's own position. A result of 0 while bytes remain means the
        // source ended early.
        ssize_t copied = ::copy_file_range(piece.source_fd, &offset, destination, nullptr, remaining, 0);
        if (copied > 0) {
            remaining -= static_cast<uint64_t>(copied);
            continue;
        }
        if (copied < 0 && errno == EINTR) continue;
        if (copied < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
            // Both values already count what was copied: if 3 MiB of a 10 MiB range went through
            // before the refusal, the loop starts 3 MiB in and copies the other 7.
            return copy_through_memory(piece, offset, remaining, destination);
        }
        return transfer_failure(copied);
    }
    return 0;
}

}  // namespace

int write_content(int fd, std::span<const ContentPiece> pieces) {
    for (const ContentPiece& piece : pieces) {
        int error = piece.source_fd >= 0 ? copy_file_range_to(piece, fd) : write_all(fd, piece.bytes);
        if (error) return error;
    }
    return 0;
}

std::optional<std::vector<ContentPiece>> hold_in_memory(std::span<const ContentPiece> pieces,
                                                        std::vector<std::string>& held, int& error) {
    held.reserve(pieces.size());  // never reallocated: the pieces point into its strings
    std::vector<ContentPiece> in_memory;
    for (const ContentPiece& piece : pieces) {
        if (piece.source_fd < 0) {
            in_memory.push_back(piece);
            continue;
        }
        std::string& range = held.emplace_back(piece.source_length, '\0');
        size_t done = 0;
        while (done < range.size()) {
            ssize_t got = read_some_at(piece.source_fd, range.data() + done, range.size() - done,
                                       static_cast<off_t>(piece.source_offset + done));
            if (got <= 0) {
                error = transfer_failure(got);
                return std::nullopt;
            }
            done += static_cast<size_t>(got);
        }
        // This view borrows from `held`, so the caller must keep `held` alive and unchanged while
        // it uses the result.
        in_memory.push_back(ContentPiece::of_bytes(range));
    }
    return in_memory;
}

}  // namespace tallwick
