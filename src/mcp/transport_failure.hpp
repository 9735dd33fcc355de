// How the transports turn a failure of their host into an error of their own.
#pragma once

#include <exception>
#include <string>

namespace tallwick {

// Rethrows a failure raised by the host as a runtime error with `prefix` before
// its text. Ctrl-C and sys.exit(), and failures of native code, are rethrown
// unchanged.
[[noreturn]] void rethrow_with_prefix(std::exception_ptr failure, const std::string& prefix);

}  // namespace tallwick
