// Letting a read that may take minutes stop for a cancel or Ctrl-C.
#pragma once

#include <chrono>

namespace tallwick {

// Called between the chunks of a long read. A cancel is looked for every
// time (it is one atomic load); the host's signals only every 100 ms, as that
// takes the interpreter lock (so a short read never takes it). Throws
// Cancelled, or what a signal handler raised.
class LongReadCheck {
public:
    static constexpr std::chrono::milliseconds kSignalCheckInterval{100};

    void operator()();

private:
    std::chrono::steady_clock::time_point next_signal_check_ =
        std::chrono::steady_clock::now() + kSignalCheckInterval;
};

}  // namespace tallwick
