// Reading a server-sent event stream line by line, as MCP servers answer over streamable HTTP.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tallwick {

class EventStreamReader {
public:
    // Takes one line of the stream (its line ending may be included). Returns the
    // data of a message event when this line completes one; events without data
    // (keep-alives, reconnection hints) and events of other types yield nothing.
    std::optional<std::string> feed(std::string_view line);

    // The id of the last event completed, "" before any carried one: a stream
    // that ends early is resumed from there.
    const std::string& last_event_id() const { return last_event_id_; }
    // How long the server asked the client to wait before reconnecting.
    std::optional<long> retry_ms() const { return retry_ms_; }

private:
    void field(std::string_view name, std::string_view value);

    std::string data_;
    std::string event_type_;
    std::string pending_id_;
    std::string last_event_id_;
    std::optional<long> retry_ms_;
};

}  // namespace tallwick
