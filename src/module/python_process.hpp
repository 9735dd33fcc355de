// The interpreter's side of the process starter: subprocess.Popen behind the native ProcessStarter.
#pragma once

#include <memory>

#include "core/process.hpp"

namespace tallwick {

std::shared_ptr<ProcessStarter> python_process_starter();

}  // namespace tallwick
