// The Write tool: creates missing parent directories, then replaces the file's content.
#include "tools/builtin/files/write_tool.hpp"

#include <filesystem>
#include <optional>
#include <system_error>

#include "tools/builtin/files/file_location.hpp"
#include "tools/builtin/files/file_replace.hpp"
#include "tools/builtin/io/input_fields.hpp"
#include "tools/builtin/io/regular_file.hpp"

namespace tallwick {
namespace {

// Turns a JSON input into a file on disk in a fixed order: the parent directories are made, the
// path is located as a directory entry, and the content is then put in place through
// replace_file_content. With a workspace, both the directory step and the lookup go through it;
// without one, std::filesystem makes the parents. Failures of these steps come back as result
// strings, while a missing or mistyped input field leaves call as an exception.
std::string cannot_create_directory(const std::string& reason) { return "Error: Cannot create directory: " + reason; }

// An error result when the parent directories are missing and cannot be made.
std::optional<std::string> make_parents_anywhere(const std::string& file_path) {
    std::filesystem::path parent = std::filesystem::path(file_path).parent_path();
    // A bare name such as "notes.txt" has an empty parent, so there is no directory to make.
    if (parent.empty()) return std::nullopt;
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    // Only the error code tells failure: create_directories also returns false when the directory
    // already exists.
    if (error) return cannot_create_directory(error.message());
    return std::nullopt;
}

// The same beneath the workspace, one mkdirat at a time.
std::optional<std::string> make_parents_beneath(const Workspace& workspace, const std::string& file_path) {
    int error = workspace.make_parent_directories(file_path);
    if (error == 0) return std::nullopt;
    // This value shares the int with errno codes, so it is tested before the rest are turned into
    // system messages.
    if (error == kOutsideWorkspace) return outside_workspace_error(file_path);
    return cannot_create_directory(std::error_code(error, std::generic_category()).message());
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
    // Both fields are read before the disk is touched, so a bad input creates no directories.
    std::string content = required_string(input, "content");

    // Directories made here stay even when a later step fails.
    std::optional<std::string> failure =
        workspace_ ? make_parents_beneath(*workspace_, file_path) : make_parents_anywhere(file_path);
    if (failure) return *failure;
    ContentPiece pieces[] = {ContentPiece::of_bytes(content)};
    DirectoryEntry target = locate_file(workspace_.get(), file_path);
    // Other lookup errors stay inside target and come back from the replacement as cannot_open.
    if (target.error == kOutsideWorkspace) return outside_workspace_error(file_path);
    ReplaceResult result = replace_file_content(target, pieces);
    switch (result.outcome) {
        case ReplaceOutcome::cannot_open: return "Error: Cannot open for writing: " + file_path;
        case ReplaceOutcome::not_regular: return not_regular_file_error(file_path);
        case ReplaceOutcome::write_failed: return write_failed_error(file_path, result.error);
        case ReplaceOutcome::replaced: break;
    }
    // The count is in bytes, not characters: "né" reports 3.
    return "OK: Written " + std::to_string(content.size()) + " bytes to " + file_path;
}

}  // namespace tallwick
