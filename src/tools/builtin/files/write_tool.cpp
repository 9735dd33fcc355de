// The Write tool: creates missing parent directories, then replaces the file's content.
#include "tools/builtin/files/write_tool.hpp"

#include <filesystem>
#include <optional>
#include <system_error>

#include "tools/builtin/files/file_replace.hpp"
#include "tools/builtin/io/input_fields.hpp"

namespace tallwick {
namespace {

// The system's message for a failure, or nothing when the parents exist or were made.
std::optional<std::string> create_parent_directories(const std::string& file_path) {
    std::filesystem::path parent = std::filesystem::path(file_path).parent_path();
    if (parent.empty()) return std::nullopt;
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) return error.message();
    return std::nullopt;
}

}  // namespace

std::string WriteTool::name() const { return "Write"; }

std::string WriteTool::description() const {
    return "Creates or overwrites a file. Intermediate directories are created automatically.\n"
           "If the file already exists it is completely overwritten.";
}

Json WriteTool::input_schema() const {
    return Json{
        {"type", "object"},
        {"properties",
         {{"file_path", {{"type", "string"}, {"description", "Path to the file to write"}}},
          {"content", {{"type", "string"}, {"description", "Content to write to the file"}}}}},
        {"required", Json::array({"file_path", "content"})},
    };
}

std::string WriteTool::call(const Json& input) {
    std::string file_path = required_string(input, "file_path");
    std::string content = required_string(input, "content");

    if (std::optional<std::string> failure = create_parent_directories(file_path)) {
        return "Error: Cannot create directory: " + *failure;
    }
    ContentPiece pieces[] = {ContentPiece::of_bytes(content)};
    switch (replace_file_content(file_path, pieces)) {
        case ReplaceOutcome::cannot_open: return "Error: Cannot open for writing: " + file_path;
        case ReplaceOutcome::write_failed: return "Error: Write failed for: " + file_path;
        case ReplaceOutcome::replaced: break;
    }
    return "OK: Written " + std::to_string(content.size()) + " bytes to " + file_path;
}

}  // namespace tallwick
