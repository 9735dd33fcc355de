// Server-sent events: fields of one event gathered until the blank line that ends it.
#include "mcp/event_stream.hpp"

namespace tallwick {
namespace {

std::string_view without_line_ending(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

}  // namespace

std::optional<std::string> EventStreamReader::feed(std::string_view raw_line) {
    std::string_view line = without_line_ending(raw_line);
    if (line.empty()) {
        std::optional<std::string> finished;
        bool is_message = event_type_.empty() || event_type_ == "message";
        if (is_message && data_.size() > 1) finished = data_.substr(0, data_.size() - 1);
        data_.clear();
        event_type_.clear();
        return finished;
    }
    if (line.front() == ':') return std::nullopt;  // a comment, sent to keep the connection open

    size_t colon = line.find(':');
    std::string_view field = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (field == "data") {
        data_.append(value);
        data_.push_back('\n');
    } else if (field == "event") {
        event_type_ = value;
    }
    return std::nullopt;
}

}  // namespace tallwick
