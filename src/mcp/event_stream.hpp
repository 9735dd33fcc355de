// Reading a server-sent event stream line by line, as MCP servers answer over streamable HTTP.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tallwick {

class EventStreamReader {
public:
    // An event whose data grows past `max_data_bytes` is not kept: its data is
    // only counted from then on, and the event refused when it ends.
    explicit EventStreamReader(size_t max_data_bytes = SIZE_MAX) : max_data_bytes_(max_data_bytes) {}

    // Takes one line of the stream (its line ending may be included). Returns the
    // data of a message event when this line completes one; events without data
    // (keep-alives, reconnection hints) and events of other types yield nothing.
    // Throws MessageTooLarge, naming the size of the data, when the line ends
    // a message event that went over the limit.
    std::optional<std::string> feed(std::string_view line);
    // Takes a line of `bytes` bytes too long to be held: the event it belongs
    // to goes over the limit.
    void feed_overlong(size_t bytes);
    // At the end of the stream: throws MessageTooLarge when the unfinished
    // event went over the limit, which would otherwise go unreported, and forgets it.
    void finish();

    // The id of the last event completed, "" before any carried one: a stream
    // that ends early is resumed from there.
    const std::string& last_event_id() const { return last_event_id_; }
    // How long the server asked the client to wait before reconnecting.
    std::optional<long> retry_ms() const { return retry_ms_; }

private:
    void field(std::string_view name, std::string_view value);
    void add_data(std::string_view value);
    // Lets the event's data go, counting `bytes` more of it.
    void pass_over(size_t bytes);
    // Forgets the event's fields but its id.
    void reset_event();

    size_t max_data_bytes_;
    std::string data_;
    std::optional<size_t> passed_over_;  // the size of the event's data once it went over the limit
    std::string event_type_;
    std::string pending_id_;
    std::string last_event_id_;
    std::optional<long> retry_ms_;
};

}  // namespace tallwick
