// Python failures of a transport, renamed as that transport's errors; interrupts pass unchanged.
#include "mcp/transport_failure.hpp"

#include <stdexcept>

#include "module/python_errors.hpp"

namespace tallwick {

void rethrow_with_prefix(pybind11::error_already_set& error, const std::string& prefix) {
    if (is_interrupt(error)) throw;
    throw std::runtime_error(prefix + error.what());
}

}  // namespace tallwick
