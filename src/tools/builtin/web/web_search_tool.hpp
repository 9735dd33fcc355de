// WebSearch: web search through Brave (when BRAVE_API_KEY is set) or DuckDuckGo.
#pragma once

#include "tools/tool_base.hpp"

namespace tallwick {

class WebSearchTool : public ToolBase {
public:
    // Without network access every call is the error result "Error: Network access is disabled".
    explicit WebSearchTool(bool network = true) : network_(network) {}
    std::string name() const override;
    std::string description() const override;
    Json input_schema() const override;
    std::string call(const Json& input) override;
    bool read_only() const override { return true; }

private:
    bool network_;
};

}  // namespace tallwick
