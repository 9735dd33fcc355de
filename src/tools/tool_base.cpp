// Description override, schema record and the call as a tool result, shared by every ToolBase.
#include "tools/tool_base.hpp"

namespace tallwick {

std::optional<ToolResult> ToolBase::run(const ToolCall& tool_call) { return ToolResult{call(tool_call.input), false}; }

std::string ToolBase::effective_description() const {
    return description_override_.empty() ? description() : description_override_;
}

Json ToolBase::schema() const {
    std::string tool_name = name();
    std::string tool_description = effective_description();
    Json tool_input_schema = input_schema();
    return Json{{"name", std::move(tool_name)},
                {"description", std::move(tool_description)},
                {"input_schema", std::move(tool_input_schema)}};
}

}  // namespace tallwick
