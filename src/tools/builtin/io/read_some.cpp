// The one place that retries a read cut short by a signal.
#include "tools/builtin/io/read_some.hpp"

#include <unistd.h>

#include <cerrno>

namespace tallwick {
namespace {

// A handler that returns makes a blocked read fail with EINTR before it
// transfers anything; asking again is the read the caller meant.
template <typename Read>
ssize_t retry_while_interrupted(Read read_once) {
    for (;;) {
        ssize_t got = read_once();
        if (got >= 0 || errno != EINTR) return got;
    }
}

}  // namespace

ssize_t read_some(int fd, char* into, size_t want) {
    return retry_while_interrupted([&] { return ::read(fd, into, want); });
}

ssize_t read_some_at(int fd, char* into, size_t want, off_t at) {
    return retry_while_interrupted([&] { return ::pread(fd, into, want, at); });
}

}  // namespace tallwick
