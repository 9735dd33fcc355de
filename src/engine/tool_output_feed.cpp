// The tool output feed: pieces appended per call, the oldest dropped past the cap, taken whole characters at a time.
#include "engine/tool_output_feed.hpp"

#include <algorithm>

namespace tallwick {
namespace {

bool continues_character(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// How many bytes at the end of `text` begin a character that has not fully arrived.
size_t unfinished_tail(const std::string& text) {
    size_t back = 0;
    while (back < text.size() && back < 3 && continues_character(text[text.size() - 1 - back])) ++back;
    if (back == text.size()) return 0;
    auto lead = static_cast<unsigned char>(text[text.size() - 1 - back]);
    size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return length > back + 1 ? back + 1 : 0;
}

// Keeps the newest `limit` bytes, starting at a character's first byte.
void keep_newest(std::string& text, size_t limit) {
    if (text.size() <= limit) return;
    size_t start = text.size() - limit;
    while (start < text.size() && continues_character(text[start])) ++start;
    text.erase(0, start);
}

}  // namespace

void ToolOutputFeed::listen(bool listening) {
    listening_.store(listening);
    if (listening) return;
    std::lock_guard held(lock_);
    pending_.clear();
}

void ToolOutputFeed::output(const std::string& tool_use_id, std::string_view text) {
    if (!listening_.load() || text.empty()) return;
    std::lock_guard held(lock_);
    auto same_call = [&](const Pending& pending) { return pending.tool_use_id == tool_use_id; };
    auto found = std::find_if(pending_.begin(), pending_.end(), same_call);
    if (found == pending_.end()) found = pending_.insert(pending_.end(), Pending{tool_use_id, {}});
    found->text.append(text);
    keep_newest(found->text, kMaxPendingBytes);
}

std::vector<std::pair<std::string, std::string>> ToolOutputFeed::take() {
    std::lock_guard held(lock_);
    std::vector<std::pair<std::string, std::string>> taken;
    std::vector<Pending> waiting;
    for (Pending& pending : pending_) {
        size_t tail = unfinished_tail(pending.text);
        std::string rest = pending.text.substr(pending.text.size() - tail);
        pending.text.resize(pending.text.size() - tail);
        if (!pending.text.empty()) taken.emplace_back(pending.tool_use_id, std::move(pending.text));
        if (!rest.empty()) waiting.push_back(Pending{std::move(pending.tool_use_id), std::move(rest)});
    }
    pending_ = std::move(waiting);
    return taken;
}

}  // namespace tallwick
