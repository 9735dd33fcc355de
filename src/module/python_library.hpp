// The interpreter's side of the host library: re, json, urllib.parse and os.environ for the web tools.
#pragma once

#include <memory>

#include "core/host_library.hpp"

namespace tallwick {

std::shared_ptr<HostLibrary> python_library();

}  // namespace tallwick
