// How much of the machine one sandboxed command may take: memory, processes, file size, processor time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tallwick {

struct SandboxLimits {
    uint64_t memory = uint64_t{4} << 30;
    uint64_t processes = 512;
    uint64_t file_size = uint64_t{8} << 30;
    // None: only the call's time-out bounds it.
    std::optional<uint64_t> cpu_seconds;

    bool operator==(const SandboxLimits&) const = default;
};

// What a subagent asks for: each limit it names, else its parent's.
struct SandboxLimitRequest {
    std::optional<uint64_t> memory;
    std::optional<uint64_t> processes;
    std::optional<uint64_t> file_size;
    std::optional<uint64_t> cpu_seconds;
};

// The stricter of the parent's limits and the ones asked for: a subagent
// can only narrow what its parent allows.
SandboxLimits narrowed(const SandboxLimits& parent, const SandboxLimitRequest& request);

// The limits with what is asked set over the defaults (an engine's own).
SandboxLimits with_defaults(const SandboxLimitRequest& request);

// The limit a command went past.
enum class PassedLimit { memory, processes, file_size, cpu_seconds };

// "Error: the command went past its memory limit (256 MiB)" and the like.
std::string passed_limit_message(PassedLimit limit, const SandboxLimits& limits);

}  // namespace tallwick
