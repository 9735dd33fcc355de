// Protocol revisions: what a client of each needs is the same here, so any of them is accepted.
#include "mcp/protocol_version.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string_view>

#include "core/json.hpp"

namespace tallwick {
namespace {

// Oldest first. From 2025-06-18 on no message is a JSON-RPC batch and tool
// results may carry structuredContent; both are read whatever the revision.
constexpr std::array<std::string_view, 4> kSpokenVersions{"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};

}  // namespace

bool speaks_protocol_version(const std::string& version) {
    return std::find(kSpokenVersions.begin(), kSpokenVersions.end(), version) != kSpokenVersions.end();
}

void require_spoken_protocol_version(const std::string& version) {
    if (speaks_protocol_version(version)) return;
    std::string spoken;
    for (std::string_view known : kSpokenVersions) {
        if (!spoken.empty()) spoken += ", ";
        spoken += known;
    }
    throw std::runtime_error("MCP initialize error: the server chose protocol version " + json_dump(Json(version)) +
                             ", which this client does not speak (it speaks " + spoken + ")");
}

}  // namespace tallwick
