// Server-sent events: fields of one event gathered until the blank line that ends it.
#include "mcp/event_stream.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "mcp/message_limit.hpp"

namespace tallwick {
namespace {

std::string_view without_line_ending(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

std::optional<std::string> EventStreamReader::feed(std::string_view raw_line) {
    std::string_view line = without_line_ending(raw_line);
    if (line.empty()) {
        // The id counts even for an event without data: servers send such an
        // event first, so that a stream cut before anything else can be resumed.
        last_event_id_ = pending_id_;
        std::optional<std::string> finished;
        bool is_message = event_type_.empty() || event_type_ == "message";
        std::optional<size_t> passed_over = passed_over_;
        if (is_message && data_.size() > 1) finished = data_.substr(0, data_.size() - 1);
        reset_event();
        if (is_message && passed_over) throw MessageTooLarge(*passed_over - 1, max_data_bytes_);
        return finished;
    }
    if (line.front() == ':') return std::nullopt;  // a comment, sent to keep the connection open

    size_t colon = line.find(':');
    std::string_view name = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    field(name, value);
    return std::nullopt;
}

void EventStreamReader::feed_overlong(size_t bytes) { pass_over(bytes); }

void EventStreamReader::finish() {
    if (!passed_over_) return;
    bool is_message = event_type_.empty() || event_type_ == "message";
    size_t size = *passed_over_ - 1;
    reset_event();
    if (is_message) throw MessageTooLarge(size, max_data_bytes_);
}

// The data's size counts the line feed after each line but the last, as the event hands it on.
void EventStreamReader::add_data(std::string_view value) {
    if (!passed_over_ && data_.size() + value.size() > max_data_bytes_) pass_over(0);
    if (passed_over_) {
        *passed_over_ += value.size() + 1;
        return;
    }
    data_.append(value);
    data_.push_back('\n');
}

void EventStreamReader::pass_over(size_t bytes) {
    if (!passed_over_) passed_over_ = data_.size();
    *passed_over_ += bytes;
    std::string().swap(data_);
}

void EventStreamReader::reset_event() {
    data_.clear();
    event_type_.clear();
    passed_over_.reset();
}

void EventStreamReader::field(std::string_view name, std::string_view value) {
    if (name == "data") {
        add_data(value);
    } else if (name == "event") {
        event_type_ = value;
    } else if (name == "id") {
        if (value.find('\0') == std::string_view::npos) pending_id_ = value;
    } else if (name == "retry" && all_digits(value)) {
        long milliseconds = 0;
        if (std::from_chars(value.data(), value.data() + value.size(), milliseconds).ec == std::errc()) {
            retry_ms_ = milliseconds;
        }
    }
}

}  // namespace tallwick
