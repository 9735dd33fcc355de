// Blocks of whole lines: what the buffer holds up to its last line feed, then the rest read on.
#include "tools/builtin/search/matching/line_blocks.hpp"

#include <algorithm>
#include <cstring>

namespace tallwick {

std::optional<LineBlock> LineBlocks::next() {
    if (finished_) return std::nullopt;
    check_interrupt_();
    if (started_) buffer_.read_on(fd_, consumed_);
    started_ = true;
    std::string_view text = buffer_.bytes();
    size_t size = text.size();
    if (buffer_.continues()) {
        const void* last_line_feed = memrchr(text.data(), '\n', text.size());
        if (last_line_feed == nullptr) {
            overlong_ = true;
            finished_ = true;
            return std::nullopt;
        }
        size = static_cast<size_t>(static_cast<const char*>(last_line_feed) - text.data()) + 1;
    } else {
        finished_ = true;
        if (size == 0) return std::nullopt;
    }
    LineBlock block{text.substr(0, size), next_number_};
    consumed_ = size;
    next_number_ += static_cast<uint64_t>(std::count(block.text.begin(), block.text.end(), '\n'));
    return block;
}

}  // namespace tallwick
