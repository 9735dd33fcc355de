// The Read tool: streams a file and returns the numbered lines of one window.
#include "tools/builtin/files/read_tool.hpp"

#include <fcntl.h>

#include <algorithm>
#include <memory>

#include "tools/builtin/io/file_descriptor.hpp"
#include "tools/builtin/io/input_fields.hpp"
#include "tools/builtin/io/long_read_check.hpp"
#include "tools/builtin/io/read_some.hpp"
#include "tools/builtin/io/regular_file.hpp"
#include "tools/builtin/files/line_window.hpp"

namespace tallwick {
namespace {

// Small enough to stay in the processor cache between the read and the scan.
constexpr size_t kChunkBytes = 128 << 10;
constexpr int32_t kDefaultLimit = 2000;

// Feeds the whole file to the window; false when it cannot be read. A file
// can be large enough to take minutes, so a cancel is looked for between chunks.
bool stream_file(const FileDescriptor& file, LineWindow& window) {
    ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    auto chunk = std::make_unique_for_overwrite<char[]>(kChunkBytes);
    LongReadCheck check_interrupt;
    for (;;) {
        check_interrupt();
        ssize_t got = read_some(file.get(), chunk.get(), kChunkBytes);
        if (got == 0) break;
        if (got < 0) return false;
        window.feed(chunk.get(), static_cast<size_t>(got));
    }
    window.finish();
    return true;
}

std::string truncation_note(int64_t start, int64_t end, int64_t total) {
    return "\n[...truncated: showing lines " + std::to_string(start + 1) + "-" + std::to_string(end) + " of " +
           std::to_string(total) + ". Use offset=" + std::to_string(end) + " to continue reading...]";
}

}  // namespace

std::string ReadTool::name() const { return "Read"; }

std::string ReadTool::description() const {
    return "Reads a file from the local filesystem and returns it with line numbers.\n"
           "Large files are automatically truncated (default 2000 lines). Partial reading via offset/limit is "
           "supported.";
}

Json ReadTool::input_schema() const {
    return Json{
        {"type", "object"},
        {"properties",
         {{"file_path", {{"type", "string"}, {"description", "Absolute or relative path to the file to read"}}},
          {"offset",
           {{"type", "integer"},
            {"description", "Line number to start reading from (0-indexed, default 0)"},
            {"default", 0}}},
          {"limit",
           {{"type", "integer"},
            {"description", "Maximum number of lines to read (default 2000)"},
            {"default", kDefaultLimit}}}}},
        {"required", Json::array({"file_path"})},
    };
}

std::string ReadTool::call(const Json& input) {
    std::string file_path = required_string(input, "file_path");
    int32_t offset = optional_int32(input, "offset", 0);
    int32_t limit = optional_int32(input, "limit", kDefaultLimit);

    int64_t first = std::max<int64_t>(offset, 0);
    int64_t count = limit <= 0 ? 1 : limit;
    // A directory counts as a file that cannot be opened.
    OpenedFile file = open_regular_file(workspace_.get(), file_path, O_RDONLY);
    if (file.error == kOutsideWorkspace) return outside_workspace_error(file_path);
    if (file.error == kNotRegularFile) return not_regular_file_error(file_path);
    LineWindow window(first, first + count);
    if (!file.fd || !stream_file(file.fd, window)) return "Error: Cannot open file: " + file_path;

    int64_t total = window.total_lines();
    int64_t start = std::min(first, total);
    int64_t end = std::min(start + count, total);
    std::string output = window.take_listing();
    if (end < total) output += truncation_note(start, end, total);
    return output.empty() ? "(empty file)" : output;
}

}  // namespace tallwick
