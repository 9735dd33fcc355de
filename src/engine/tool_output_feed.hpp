// What the tools of a conversation printed while they ran, kept until the application takes it.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/tool.hpp"

namespace tallwick {

// Tools write from their own threads; the application takes what came at the
// pace it shows it, so a flood of output becomes one piece per call each time
// it looks. Of each call's output since it last looked only the newest
// kMaxPendingBytes are kept: a screen shows the end of a flood, not all of it.
// Writing is ignored while nobody listens.
class ToolOutputFeed final : public ToolOutputSink {
public:
    static constexpr size_t kMaxPendingBytes = 16 * 1024;

    void listen(bool listening);
    void output(const std::string& tool_use_id, std::string_view text) override;
    // Each call's output since the last take, in the order the calls first wrote,
    // cut at a whole UTF-8 character (the rest waits for the next take).
    std::vector<std::pair<std::string, std::string>> take();

private:
    struct Pending {
        std::string tool_use_id;
        std::string text;
    };
    std::atomic<bool> listening_{false};
    std::mutex lock_;
    std::vector<Pending> pending_;
};

}  // namespace tallwick
