// How big one MCP message may be, and the failure of one that is bigger.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace tallwick {

// A message is read whole before it is parsed; beyond this (an application
// may raise it with add_mcp_server's max_message_bytes) it is read to its end
// and let go instead, so one answer cannot flood the host's memory.
inline constexpr size_t kDefaultMaxMessageBytes = size_t{32} * 1024 * 1024;

// A message bigger than the limit, which was passed over whole.
struct MessageTooLarge : std::runtime_error {
    MessageTooLarge(size_t size, size_t limit)
        : std::runtime_error("message of " + std::to_string(size) + " bytes is over the limit of " +
                             std::to_string(limit) + " bytes (max_message_bytes)") {}
};

}  // namespace tallwick
