// Narrowing a parent's limits and wording the one a command went past.
#include "tools/builtin/shell/sandbox_limits.hpp"

#include <algorithm>

namespace tallwick {
namespace {

// With a parent limit of 512, asking for 64 gives 64, while asking for 1000 or for nothing gives
// 512.
uint64_t stricter(uint64_t parent, const std::optional<uint64_t>& asked) {
    return asked ? std::min(parent, *asked) : parent;
}

// The largest binary unit that states the size exactly: "4 GiB", "256 MiB", "1000 bytes".
std::string size_text(uint64_t bytes) {
    constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
    const char* unit = nullptr;
    // Divides only while nothing is lost: 1610612736 bytes pass through KiB to 1536 MiB and stop
    // there, since 1536 is not a multiple of 1024. Zero stays "0 bytes", and sizes beyond TiB are
    // still counted in TiB.
    for (const char* next : kUnits) {
        if (bytes < 1024 || bytes % 1024 != 0) break;
        bytes /= 1024;
        unit = next;
    }
    return std::to_string(bytes) + " " + (unit ? unit : bytes == 1 ? "byte" : "bytes");
}

std::string count_text(uint64_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

SandboxLimits narrowed(const SandboxLimits& parent, const SandboxLimitRequest& request) {
    SandboxLimits limits;
    limits.memory = stricter(parent.memory, request.memory);
    limits.processes = stricter(parent.processes, request.processes);
    limits.file_size = stricter(parent.file_size, request.file_size);
    // A parent without a processor time limit has no number to compare with, so the request stands
    // as it is; if both are absent, the result stays unlimited.
    limits.cpu_seconds = parent.cpu_seconds ? std::optional(stricter(*parent.cpu_seconds, request.cpu_seconds))
                                            : request.cpu_seconds;
    return limits;
}

SandboxLimits with_defaults(const SandboxLimitRequest& request) {
    SandboxLimits defaults;
    // The right side reads the member's initial value before it is overwritten, so an absent
    // request keeps 4 GiB. Nothing is compared here: unlike in narrowed, a request may exceed the
    // default.
    defaults.memory = request.memory.value_or(defaults.memory);
    defaults.processes = request.processes.value_or(defaults.processes);
    defaults.file_size = request.file_size.value_or(defaults.file_size);
    defaults.cpu_seconds = request.cpu_seconds;
    return defaults;
}

std::string passed_limit_message(PassedLimit limit, const SandboxLimits& limits) {
    auto message = [](const char* name, const std::string& amount) {
        return std::string("Error: the command went past its ") + name + " limit (" + amount + ")";
    };
    switch (limit) {
        case PassedLimit::memory:
            return message("memory", size_text(limits.memory));
        case PassedLimit::processes:
            // States the command's own limit, though SandboxLaunch::prepare gives the cgroup one
            // more for the launcher.
            return message("process", count_text(limits.processes, "process", "processes"));
        case PassedLimit::file_size:
            return message("file size", size_text(limits.file_size));
        case PassedLimit::cpu_seconds:
            // The zero only fills in the wording; SandboxLaunch::passed_limit checks that this
            // limit is set before asking for the message.
            return message("processor time", count_text(limits.cpu_seconds.value_or(0), "second", "seconds"));
    }
    // Reached only by a value that is none of the enumerators.
    return message("resource", "?");
}

}  // namespace tallwick
