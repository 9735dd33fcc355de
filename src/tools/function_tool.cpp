// Function tools: the application's function called with the tool input.
#include "tools/function_tool.hpp"

namespace tallwick {

// Keeps a host function beside the name, description and schema the model is shown, and hands it a
// call's input unchanged.
FunctionTool::FunctionTool(std::string name, std::string description, Json input_schema,
                           std::shared_ptr<HostFunction> function, bool read_only)
    : name_(std::move(name)), description_(std::move(description)), input_schema_(std::move(input_schema)),
      function_(std::move(function)), read_only_(read_only) {}

Json FunctionTool::schema() const {
    return Json{{"name", name_}, {"description", description_}, {"input_schema", input_schema_}};
}

// Returned text is never flagged as an error; a throw passes through to the dispatch, which makes
// the error result.
std::optional<ToolResult> FunctionTool::run(const ToolCall& call) { return ToolResult{function_->call(call.input), false}; }

}  // namespace tallwick
