// Reading from a descriptor without letting a signal's arrival pass for a failure.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace tallwick {

// One read of up to `want` bytes, repeated while a signal interrupts it
// before any byte arrives: the count read, 0 at end of file, -1 with errno
// set on a real error.
ssize_t read_some(int fd, char* into, size_t want);

// The same at file offset `at`, leaving the descriptor's own offset alone.
ssize_t read_some_at(int fd, char* into, size_t want, off_t at);

}  // namespace tallwick
