// Failures of a transport's host, renamed as that transport's errors; interrupts pass unchanged.
#include "mcp/transport_failure.hpp"

#include <stdexcept>

#include "core/host.hpp"

namespace tallwick {

void rethrow_with_prefix(std::exception_ptr failure, const std::string& prefix) {
    FailureDescription description = describe_failure(failure);
    if (description.must_propagate || !description.raised_by_host) std::rethrow_exception(failure);
    throw std::runtime_error(prefix + description.text);
}

}  // namespace tallwick
