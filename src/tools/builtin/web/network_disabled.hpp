// The result of a web tool on an engine made without network access.
#pragma once

namespace tallwick {

inline constexpr const char* kNetworkDisabled = "Error: Network access is disabled";

}  // namespace tallwick
