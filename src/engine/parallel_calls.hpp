// Running several prepared read-only tool calls at the same time on worker threads.
#pragma once

#include <vector>

#include "engine/dispatch.hpp"

namespace tallwick {

// Runs every call that still needs it, at most a bounded number at once (the
// cores for native tools, more when some wait on the network or the
// interpreter), and returns when all are done. Called with the interpreter
// lock held; releases it while it waits.
void run_in_parallel(const std::vector<PreparedCall*>& calls);

}  // namespace tallwick
