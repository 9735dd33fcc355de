// Description override and schema record shared by every tool object.
#include "tools/tool_base.hpp"

namespace tallwick {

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
