// Lines read from and text written to a child's pipes before a deadline, without the interpreter lock.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/deadline.hpp"

namespace tallwick {

// A failed write, with the errno that says why.
struct PipeWriteFailed : std::runtime_error {
    explicit PipeWriteFailed(int error_number) : std::runtime_error("pipe write failed"), error(error_number) {}
    int error;
};

// Makes the descriptor non-blocking, so that no wait outlasts its deadline.
void make_non_blocking(int fd);

// Writes all of `text`. Throws DeadlinePassed when the reader does not take it
// in time, Cancelled when the step it works for is cancelled meanwhile,
// PipeWriteFailed on failure, and whatever a signal handler raises.
void write_all(int fd, std::string_view text, const Deadline& deadline);

class PipeLineReader {
public:
    // A line longer than `max_line_bytes` is never held whole: it is read to
    // its end and let go, and MessageTooLarge (naming its size) thrown in its place.
    PipeLineReader(int fd, size_t max_line_bytes);

    // The next line, without its ending; nullopt at end of file. Throws
    // MessageTooLarge, DeadlinePassed, Cancelled, and whatever a signal
    // handler raises while it waits; an over-long line cut off by one of the
    // last three is passed over on the next read.
    std::optional<std::string> read_line(const Deadline& deadline);
    // A line that can be had without waiting; nullopt when there is none yet, or at end of file.
    std::optional<std::string> ready_line();

private:
    std::optional<std::string> take_buffered_line();
    // Reads what the pipe holds now; false when it holds nothing yet.
    bool read_available();
    // Waits up to `wait_ms` for the pipe to hold something; false when it still does not.
    bool wait_readable(int wait_ms);

    // Lets go of the part of an over-long line in the buffer; throws once its end is in.
    void pass_over_long_line();

    int fd_;
    size_t max_line_bytes_;
    std::string buffer_;
    size_t scanned_ = 0;  // bytes of buffer_ known to hold no line ending
    bool at_end_ = false;
    std::optional<size_t> passed_over_;  // bytes of an over-long line let go so far, while its end is to come
};

}  // namespace tallwick
