// The revisions of the protocol this client speaks, and the one it offers.
#pragma once

#include <string>

namespace tallwick {

// The newest revision, offered in every initialize request.
inline constexpr const char* kOfferedProtocolVersion = "2025-11-25";

bool speaks_protocol_version(const std::string& version);

// Throws a runtime error naming the versions this client speaks unless it speaks `version`.
void require_spoken_protocol_version(const std::string& version);

}  // namespace tallwick
