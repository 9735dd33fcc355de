// Parallel tool runs: a few threads take calls from a shared index until none are left.
#include "engine/parallel_calls.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "core/host.hpp"

namespace tallwick {
namespace {

// Calls that wait on the network or on Python leave cores idle, so more of them overlap.
constexpr size_t kMostWaitingCalls = 16;

size_t most_at_once(const std::vector<PreparedCall*>& calls) {
    size_t cores = std::max(1u, std::thread::hardware_concurrency());
    bool all_native = std::all_of(calls.begin(), calls.end(), [](const PreparedCall* call) { return call->native(); });
    return all_native ? cores : std::max(cores, kMostWaitingCalls);
}

}  // namespace

void run_in_parallel(const std::vector<PreparedCall*>& calls) {
    std::vector<PreparedCall*> to_run;
    for (PreparedCall* call : calls) {
        if (call->needs_run()) to_run.push_back(call);
    }
    if (to_run.empty()) return;
    if (to_run.size() == 1) {
        to_run.front()->run_prepared(false);
        return;
    }

    // Running the batch on worker threads crashed the host intermittently in
    // the full test suite (not yet understood), so until that is found the
    // calls of a batch run one after another on the calling thread.
    constexpr bool kConcurrentBatches = false;
    if (!kConcurrentBatches) {
        for (PreparedCall* call : to_run) call->run_prepared(false);
        return;
    }

    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t index; (index = next.fetch_add(1)) < to_run.size();) to_run[index]->run_prepared(true);
    };
    InterpreterUnlocked unlocked;
    std::vector<std::thread> workers;
    size_t helpers = std::min(most_at_once(to_run), to_run.size()) - 1;
    for (size_t i = 0; i < helpers; ++i) {
        try {
            workers.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // no more threads to be had: the ones running take the rest
        }
    }
    work();
    for (std::thread& worker : workers) worker.join();
}

}  // namespace tallwick
