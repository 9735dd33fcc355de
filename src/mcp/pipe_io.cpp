// Pipe reading and writing with poll(): the interpreter lock released while waiting, signals looked at every 100 ms.
#include "mcp/pipe_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "core/cancellation.hpp"
#include "core/host.hpp"
#include "mcp/message_limit.hpp"

namespace tallwick {
namespace {

constexpr std::chrono::milliseconds kSignalCheckInterval{100};
constexpr size_t kReadChunk = 64 * 1024;

// Waits for `events` on `fd` for up to `wait_ms`; true when they came (or the
// pipe broke, which the next read or write reports).
bool wait_for(int fd, short events, int wait_ms) {
    pollfd entry{fd, events, 0};
    // A time limit (0) and an interrupted or failed poll (-1) both give false, which sends the
    // callers to look at signals.
    int ready = ::poll(&entry, 1, wait_ms);
    return ready > 0;
}

}  // namespace

void make_non_blocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void write_all(int fd, std::string_view text, const Deadline& deadline) {
    while (!text.empty()) {
        ssize_t written = ::write(fd, text.data(), text.size());
        if (written > 0) {
            text.remove_prefix(static_cast<size_t>(written));
            continue;
        }
        // EAGAIN means the pipe is full and EINTR that a signal came first; both are retried after
        // the checks below.
        if (written < 0 && errno != EAGAIN && errno != EINTR) throw PipeWriteFailed(errno);
        deadline.throw_if_passed();
        throw_if_cancelled();
        bool writable = false;
        {
            // The scope ends before check_host_signals(), so the interpreter lock is held again
            // when a signal handler may run.
            InterpreterUnlocked unlocked;
            writable = wait_for(fd, POLLOUT, deadline.wait_ms(kSignalCheckInterval));
        }
        if (!writable) check_host_signals();
    }
}

PipeLineReader::PipeLineReader(int fd, size_t max_line_bytes) : fd_(fd), max_line_bytes_(max_line_bytes) {
    make_non_blocking(fd_);
}

std::optional<std::string> PipeLineReader::read_line(const Deadline& deadline) {
    for (;;) {
        // Buffered lines come first, so one that has already arrived is returned even when the
        // deadline has passed.
        if (std::optional<std::string> line = take_buffered_line()) return line;
        if (at_end_) return std::nullopt;
        if (read_available()) continue;
        deadline.throw_if_passed();
        throw_if_cancelled();
        if (!wait_readable(deadline.wait_ms(kSignalCheckInterval))) check_host_signals();
    }
}

std::optional<std::string> PipeLineReader::ready_line() {
    for (;;) {
        if (std::optional<std::string> line = take_buffered_line()) return line;
        // An unfinished line stays in buffer_ for a later call.
        if (at_end_ || !read_available()) return std::nullopt;
    }
}

std::optional<std::string> PipeLineReader::take_buffered_line() {
    if (passed_over_) {
        pass_over_long_line();
        return std::nullopt;
    }
    // The search resumes where the last one stopped, so a long line arriving in chunks is not
    // rescanned from its start each time.
    size_t end = buffer_.find('\n', scanned_);
    if (end == std::string::npos && at_end_ && !buffer_.empty()) end = buffer_.size();  // a last line without ending
    if (end == std::string::npos) {
        scanned_ = buffer_.size();
        // No ending yet and already over the limit: only the count is kept from here on. A line of
        // exactly the limit still passes.
        if (buffer_.size() > max_line_bytes_) {
            passed_over_ = buffer_.size();
            // Swapping with an empty string gives the memory back, which clear() would usually
            // keep.
            std::string().swap(buffer_);
            scanned_ = 0;
        }
        return std::nullopt;
    }
    // Catches a long line whose ending came in the same chunk that took it over the limit. It is
    // removed before the throw, so the next read starts at the following line.
    if (end > max_line_bytes_) {
        buffer_.erase(0, std::min(end + 1, buffer_.size()));
        scanned_ = 0;
        throw MessageTooLarge(end, max_line_bytes_);
    }
    std::string line = buffer_.substr(0, end);
    // An unended last line has end equal to the buffer's size, so end + 1 must be capped.
    buffer_.erase(0, std::min(end + 1, buffer_.size()));
    scanned_ = 0;
    return line;
}

void PipeLineReader::pass_over_long_line() {
    size_t end = buffer_.find('\n');
    if (end == std::string::npos && !at_end_) {
        *passed_over_ += buffer_.size();
        buffer_.clear();
        return;
    }
    if (end == std::string::npos) end = buffer_.size();
    // With 70 bytes let go earlier and "abc\n" in the buffer, end is 3 and the reported size 73.
    size_t size = *passed_over_ + end;
    // Reset before the throw, so the next call reads ordinary lines again.
    passed_over_.reset();
    buffer_.erase(0, std::min(end + 1, buffer_.size()));
    scanned_ = 0;
    throw MessageTooLarge(size, max_line_bytes_);
}

bool PipeLineReader::read_available() {
    char chunk[kReadChunk];
    for (;;) {
        ssize_t count = ::read(fd_, chunk, sizeof chunk);
        if (count > 0) {
            buffer_.append(chunk, static_cast<size_t>(count));
            // Returning after one chunk lets the caller check the limit between reads, so buffer_
            // outgrows it by at most one chunk.
            return true;
        }
        if (count == 0) {
            at_end_ = true;
            // True at the end as well, so the caller loops once more and takes an unended last
            // line.
            return true;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return false;
        // A broken pipe reads as its end: the caller reports the server gone.
        at_end_ = true;
        return true;
    }
}

bool PipeLineReader::wait_readable(int wait_ms) {
    InterpreterUnlocked unlocked;
    return wait_for(fd_, POLLIN, wait_ms);
}

}  // namespace tallwick
