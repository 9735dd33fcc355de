// What arrived on an HTTP session's streams, waiting for the session to take it.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/deadline.hpp"

namespace tallwick {

struct InboxItem {
    enum class Kind { Message, ExchangeEnded };
    Kind kind = Kind::Message;
    Json message;             // a Message
    // ExchangeEnded: the request whose answer the stream carried (null for the
    // server's own stream), whether that answer came, and why it ended early.
    Json request_id;
    bool answered = false;
    bool timed_out = false;
    std::string failure;

    static InboxItem carrying(Json message) {
        InboxItem item;
        item.message = std::move(message);
        return item;
    }
    static InboxItem end_of_exchange(Json request_id) {
        InboxItem item;
        item.kind = Kind::ExchangeEnded;
        item.request_id = std::move(request_id);
        return item;
    }
};

// Filled by the threads that read event streams and by the session's own
// thread; every member is safe to call from any of them.
class Inbox {
public:
    void push(InboxItem item);
    // The oldest item, waiting for one without the interpreter lock. Throws
    // DeadlinePassed, Cancelled when the step it works for is cancelled, and
    // whatever a signal handler raises while it waits.
    InboxItem take(const Deadline& deadline);
    std::optional<InboxItem> try_take();

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<InboxItem> items_;
};

}  // namespace tallwick
