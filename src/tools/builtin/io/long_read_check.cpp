// The cancel and signal checks a long read makes between its chunks.
#include "tools/builtin/io/long_read_check.hpp"

#include "core/cancellation.hpp"
#include "core/host.hpp"

namespace tallwick {

void LongReadCheck::operator()() {
    throw_if_cancelled();
    auto now = std::chrono::steady_clock::now();
    if (now < next_signal_check_) return;
    next_signal_check_ = now + kSignalCheckInterval;
    check_host_signals();
}

}  // namespace tallwick
