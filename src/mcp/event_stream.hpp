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

private:
    std::string data_;
    std::string event_type_;
};

}  // namespace tallwick
