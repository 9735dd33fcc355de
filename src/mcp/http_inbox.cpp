// The inbox: a queue its readers fill and the session empties, waited on in short slices so Ctrl-C gets through.
#include "mcp/http_inbox.hpp"

#include <chrono>

#include "core/cancellation.hpp"
#include "core/host.hpp"

namespace tallwick {
namespace {

constexpr std::chrono::milliseconds kSignalCheckInterval{100};

}  // namespace

void Inbox::push(InboxItem item) {
    {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(item));
    }
    arrived_.notify_all();
}

std::optional<InboxItem> Inbox::try_take() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    InboxItem item = std::move(items_.front());
    items_.pop_front();
    return item;
}

InboxItem Inbox::take(const Deadline& deadline) {
    for (;;) {
        if (std::optional<InboxItem> item = try_take()) return std::move(*item);
        deadline.throw_if_passed();
        throw_if_cancelled();
        bool arrived = false;
        {
            // The readers need the interpreter lock to put anything here.
            InterpreterUnlocked unlocked;
            std::unique_lock lock(mutex_);
            arrived = arrived_.wait_for(lock, std::chrono::milliseconds(deadline.wait_ms(kSignalCheckInterval)),
                                        [&] { return !items_.empty(); });
        }
        if (!arrived) check_host_signals();
    }
}

}  // namespace tallwick
