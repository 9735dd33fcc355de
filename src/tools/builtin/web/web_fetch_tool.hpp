// WebFetch: downloads one URL through the host's HTTP client and returns it as text.
#pragma once

#include "tools/builtin/web/web_access.hpp"
#include "tools/tool_base.hpp"

namespace tallwick {

class WebFetchTool : public ToolBase {
public:
    // Without network access every call is the error result "Error: Network access is disabled".
    WebFetchTool(bool network, WebAccess web) : network_(network && web.available()), web_(std::move(web)) {}
    std::string name() const override;
    std::string description() const override;
    Json input_schema() const override;
    std::string call(const Json& input) override;
    bool read_only() const override { return true; }

private:
    bool network_;
    WebAccess web_;
};

}  // namespace tallwick
