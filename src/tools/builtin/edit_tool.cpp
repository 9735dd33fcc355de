// The Edit tool: replaces one unique occurrence, or every occurrence, of a byte string in a file.
#include "tools/builtin/edit_tool.hpp"

#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "tools/builtin/file_descriptor.hpp"
#include "tools/builtin/file_replace.hpp"
#include "tools/builtin/input_fields.hpp"

namespace tallwick {
namespace {

// A whole file's bytes, read without first zero-filling a buffer of its size.
struct FileBytes {
    // Not NUL-terminated, and the bytes from `size` on are uninitialized, so read it through
    // view().
    std::unique_ptr<char[]> data;
    size_t size = 0;

    // Points into `data`, so the view dies with this object.
    std::string_view view() const { return {data.get(), size}; }
};

// nullopt when the file cannot be opened or read; a directory cannot be opened.
std::optional<FileBytes> read_whole_file(const std::string& path) {
    FileDescriptor file = open_path(path, O_RDONLY);
    if (!file) return std::nullopt;
    struct stat status;
    // Linux lets a directory be opened read-only, so it has to be turned away here, before its
    // size is used.
    if (::fstat(file.get(), &status) != 0 || S_ISDIR(status.st_mode)) return std::nullopt;

    // One byte more than the size it has now, so the end shows up in one read.
    size_t capacity = static_cast<size_t>(status.st_size) + 1;
    FileBytes bytes{std::make_unique_for_overwrite<char[]>(capacity), 0};
    for (;;) {
        // Growing comes before the read because a read of zero bytes returns 0 and would pass for
        // the end of the file. A file that reports size 0 but yields 3 bytes goes through
        // capacities 1, 2 and 4; an ordinary 5-byte file gets capacity 6 and never grows.
        if (bytes.size == capacity) {
            auto larger = std::make_unique_for_overwrite<char[]>(capacity * 2);
            std::memcpy(larger.get(), bytes.data.get(), bytes.size);
            bytes.data = std::move(larger);
            capacity *= 2;
        }
        ssize_t got = ::read(file.get(), bytes.data.get() + bytes.size, capacity - bytes.size);
        if (got == 0) return bytes;
        if (got < 0) {
            // An interrupted read has transferred nothing, so it is repeated at the same position.
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        bytes.size += static_cast<size_t>(got);
    }
}

// The result is an offset into the whole of `text`, not relative to `from`. The check on `from`
// keeps the subtraction below from wrapping around. memmem takes explicit lengths, so NUL bytes in
// a file or needle are matched like any others.
size_t find_from(std::string_view text, std::string_view needle, size_t from) {
    if (from > text.size()) return std::string_view::npos;
    const void* hit = ::memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
    return hit ? static_cast<size_t>(static_cast<const char*>(hit) - text.data()) : std::string_view::npos;
}

// Non-overlapping, left to right; the replacement is never searched again.
std::string replace_every(std::string_view text, std::string_view old_string, std::string_view new_string,
                          size_t first_hit, int64_t& count) {
    std::string result;
    result.reserve(text.size());
    size_t scan = 0;
    // With "aXbX", "X" to "YY" and first_hit 1: "a" and "YY" are appended and scan becomes 2; the
    // hit at 3 appends "b" and "YY" and scan becomes 4; no further hit, so the result is "aYYbYY"
    // with count 2.
    for (size_t hit = first_hit; hit != std::string_view::npos; hit = find_from(text, old_string, scan)) {
        result.append(text.substr(scan, hit - scan));
        result.append(new_string);
        // Moves on only because old_string is not empty, which call() checks first; an empty one
        // would match at the same place forever.
        scan = hit + old_string.size();
        ++count;
    }
    // When the last match ends the text, scan equals its size and substr gives an empty tail.
    result.append(text.substr(scan));
    return result;
}

// `count` appears only in the success message; the failure messages leave it out.
std::string report_write(ReplaceOutcome outcome, const std::string& file_path, int64_t count) {
    switch (outcome) {
        case ReplaceOutcome::cannot_open: return "Error: Cannot write file: " + file_path;
        case ReplaceOutcome::write_failed: return "Error: Write failed for: " + file_path;
        case ReplaceOutcome::replaced: break;
    }
    return "OK: Replaced " + std::to_string(count) + " occurrence(s) in " + file_path;
}

}  // namespace

std::string EditTool::name() const { return "Edit"; }

std::string EditTool::description() const {
    return "Performs exact string replacements in files.\n"
           "\n"
           "Usage:\n"
           "- You must use your `Read` tool at least once in the conversation before editing. This tool will error "
           "if you attempt an edit without reading the file.\n"
           "- When editing text from Read tool output, ensure you preserve the exact indentation (tabs/spaces) as it "
           "appears AFTER the line number prefix. The line number prefix format is: line number + tab. Everything "
           "after that is the actual file content to match. Never include any part of the line number prefix in the "
           "old_string or new_string.\n"
           "- ALWAYS prefer editing existing files in the codebase. NEVER write new files unless explicitly required.\n"
           "- Only use emojis if the user explicitly requests it. Avoid adding emojis to files unless asked.\n"
           "- The edit will FAIL if `old_string` is not unique in the file. Either provide a larger string with more "
           "surrounding context to make it unique or use `replace_all` to change every instance of `old_string`.\n"
           "- Use `replace_all` for replacing and renaming strings across the file. This parameter is useful if you "
           "want to rename a variable for instance.";
}

// The property names and the false default of replace_all must stay in step with what call() reads
// from the input.
Json EditTool::input_schema() const {
    return Json{
        {"type", "object"},
        {"properties",
         {{"file_path", {{"type", "string"}, {"description", "Path to the file to modify"}}},
          {"old_string", {{"type", "string"}, {"description", "Original string to replace (must match exactly)"}}},
          {"new_string", {{"type", "string"}, {"description", "Replacement string"}}},
          {"replace_all",
           {{"type", "boolean"},
            {"description", "Whether to replace all occurrences (default false)"},
            {"default", false}}}}},
        {"required", Json::array({"file_path", "old_string", "new_string"})},
    };
}

// Reads the whole file, finds the first match, then either rebuilds the text with every match
// replaced or makes sure the match is the only one. The file is not written until all these checks
// have passed.
std::string EditTool::call(const Json& input) {
    std::string file_path = required_string(input, "file_path");
    std::string old_string = required_string(input, "old_string");
    std::string new_string = required_string(input, "new_string");
    bool replace_all = optional_bool(input, "replace_all", false);

    std::optional<FileBytes> file = read_whole_file(file_path);
    if (!file) return "Error: Cannot open file: " + file_path;
    // Checked after the read, so an unreadable file is reported first even when old_string is
    // empty too.
    if (old_string.empty()) return "Error: old_string must not be empty";
    std::string_view text = file->view();
    size_t first_hit = find_from(text, old_string, 0);
    if (first_hit == std::string_view::npos) return "Error: old_string not found in " + file_path;

    int64_t count = 0;
    // The two modes treat overlaps differently: for "aa" in "aaa", replace_all replaces the match
    // at 0 and keeps the last "a", while a single edit is refused because "aa" also matches at 1.
    if (replace_all) {
        std::string replaced = replace_every(text, old_string, new_string, first_hit, count);
        // Frees the original bytes before writing, since `replaced` holds its own copy. `text`
        // dangles from here on and must not be used.
        file.reset();
        std::string_view pieces[] = {replaced};
        return report_write(replace_file_content(file_path, pieces), file_path, count);
    }
    // Searching from one byte on also catches an occurrence overlapping the first.
    if (find_from(text, old_string, first_hit + 1) != std::string_view::npos) {
        return "Error: old_string appears multiple times. Provide more surrounding context to make it unique, or set "
               "replace_all=true.";
    }
    // For "two" to "2" in "one two", first_hit is 4 and the pieces are "one ", "2" and an empty
    // tail.
    count = 1;
    // Written as three pieces, so the new content is never assembled in memory.
    std::string_view pieces[] = {text.substr(0, first_hit), new_string, text.substr(first_hit + old_string.size())};
    // The outer pieces point into the buffer of `file`, so unlike in the branch above it has to
    // stay alive until the write returns.
    return report_write(replace_file_content(file_path, pieces), file_path, count);
}

}  // namespace tallwick
