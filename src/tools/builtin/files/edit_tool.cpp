// The Edit tool: replaces one unique occurrence, or every occurrence, of a byte string in a file.
#include "tools/builtin/files/edit_tool.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

#include "tools/builtin/io/byte_search.hpp"
#include "tools/builtin/io/file_descriptor.hpp"
#include "tools/builtin/files/file_location.hpp"
#include "tools/builtin/files/file_replace.hpp"
#include "tools/builtin/io/input_fields.hpp"
#include "tools/builtin/files/occurrence_scan.hpp"
#include "tools/builtin/io/regular_file.hpp"
#include "tools/builtin/io/whole_file.hpp"

namespace tallwick {
namespace {

// Opens and checks the file in call, then takes one of two routes. replace_unique scans the open
// file and describes the result as three pieces, two of them ranges of the old file, while
// replace_every loads the whole file and builds the result in one string. Both work out the new
// size before assembling the content, refuse growth past the limit, and hand their pieces to
// replace_file_content. report_write turns that outcome into the returned text, and refusals found
// earlier are returned as message text too.
const char* const kMultipleOccurrences =
    "Error: old_string appears multiple times. Provide more surrounding context to make it unique, or set "
    "replace_all=true.";

// Only the replaced outcome leaves the switch and reaches the success line. The count comes from
// the caller, because the write deals in pieces and knows nothing of occurrences.
std::string report_write(ReplaceResult result, const std::string& file_path, int64_t count) {
    switch (result.outcome) {
        case ReplaceOutcome::cannot_open: return "Error: Cannot write file: " + file_path;
        case ReplaceOutcome::not_regular: return not_regular_file_error(file_path);
        case ReplaceOutcome::write_failed: return write_failed_error(file_path, result.error);
        case ReplaceOutcome::replaced: break;
    }
    return "OK: Replaced " + std::to_string(count) + " occurrence(s) in " + file_path;
}

// Told before the new content is built, so a refused edit costs nothing.
std::optional<std::string> growth_refusal(uint64_t old_size, uint64_t new_size, uint64_t max_bytes,
                                          const std::string& file_path) {
    // Either test lets the edit through, so a file already past the limit can still shrink or keep
    // its size. With a limit of 100, going from 150 to 140 bytes passes, while 150 to 151 and 90
    // to 101 are refused.
    if (new_size <= max_bytes || new_size <= old_size) return std::nullopt;
    return "Error: Edit refused: " + file_path + " would grow to " + std::to_string(new_size) +
           " bytes, past the limit of " + std::to_string(max_bytes) + " bytes; the file is unchanged";
}

// Saturates rather than wraps, so an absurd growth still reads as one.
uint64_t size_after(uint64_t old_size, uint64_t count, size_t old_length, size_t new_length) {
    // Equal lengths belong to this branch too, which keeps `growth` from being zero in the
    // division below. The subtraction cannot wrap because the counted matches do not overlap and
    // all lie within old_size: 10 bytes with 2 matches going from 3 bytes to 1 leave 6.
    if (new_length <= old_length) return old_size - count * (old_length - new_length);
    uint64_t growth = new_length - old_length;
    // Dividing the room left by the growth per match tests for overflow without computing a
    // product that could itself overflow.
    if (count > (UINT64_MAX - old_size) / growth) return UINT64_MAX;
    return old_size + count * growth;
}

// The file is streamed, never held: the parts around the occurrence are
// copied from the open file into the new one.
std::string replace_unique(FileDescriptor file, const DirectoryEntry& target, const std::string& file_path,
                           std::string_view old_string, std::string_view new_string, uint64_t max_bytes) {
    OccurrenceScan scan = scan_for_occurrences(file.get(), old_string);
    if (scan.read_failed) return "Error: Cannot open file: " + file_path;
    if (!scan.first) return "Error: old_string not found in " + file_path;
    // Searching from one byte on also catches an occurrence overlapping the first.
    if (scan.repeated) return kMultipleOccurrences;
    uint64_t new_size = size_after(scan.file_size, 1, old_string.size(), new_string.size());
    if (auto refusal = growth_refusal(scan.file_size, new_size, max_bytes, file_path)) return *refusal;

    // For a 3-byte match at offset 10 of a 50-byte file, `after` is 13, and the pieces are bytes 0
    // to 9, the new string, and the 37 bytes from 13 on. A match at either end of the file just
    // makes that range empty.
    uint64_t after = *scan.first + old_string.size();
    ContentPiece pieces[] = {
        ContentPiece::of_file_range(file.get(), 0, *scan.first),
        ContentPiece::of_bytes(new_string),
        ContentPiece::of_file_range(file.get(), after, scan.file_size - after),
    };
    // The range pieces carry only the bare descriptor number, so `file` has to stay open until
    // this call returns.
    return report_write(replace_file_content(target, pieces), file_path, 1);
}

// Non-overlapping, as replace_every replaces them; `first` is the first one.
uint64_t count_occurrences(std::string_view text, std::string_view needle, size_t first) {
    uint64_t count = 0;
    // Stepping by the needle's length finds "aa" in "aaaa" at 0 and 2, a count of 2. The needle
    // must not be empty, or the search would never move forward; call rejects that case.
    for (size_t hit = first; hit != std::string_view::npos; hit = find_bytes(text, needle, hit + needle.size())) {
        ++count;
    }
    return count;
}

// Non-overlapping, left to right; the replacement is never searched again.
std::string replace_every(FileDescriptor file, const DirectoryEntry& target, const std::string& file_path,
                          std::string_view old_string, std::string_view new_string, uint64_t max_bytes) {
    // Every occurrence is replaced in memory, so the file is held whole: no
    // more of it is read than the limit allows a file to be.
    WholeFileBuffer buffer;
    // Asking for one byte more than the limit tells a file of exactly max_bytes from a longer one.
    // The cap at SIZE_MAX - 1 keeps the added 1 from wrapping to 0 under a huge limit.
    WholeRead outcome = buffer.read(file.get(), nullptr, std::min<uint64_t>(max_bytes, SIZE_MAX - 1) + 1);
    if (outcome == WholeRead::failed) return "Error: Cannot open file: " + file_path;
    if (outcome == WholeRead::partial || buffer.bytes().size() > max_bytes) {
        return "Error: Edit refused: " + file_path + " is larger than the limit of " + std::to_string(max_bytes) +
               " bytes for replace_all; the file is unchanged";
    }
    std::optional<FileBytes> bytes = buffer.take();
    std::string_view text = bytes->view();
    size_t hit = find_bytes(text, old_string);
    if (hit == std::string_view::npos) return "Error: old_string not found in " + file_path;
    // The extra counting pass gives the exact size, so a refusal comes before the new string is
    // allocated and the reserve below covers all of the result.
    uint64_t new_size = size_after(text.size(), count_occurrences(text, old_string, hit), old_string.size(),
                                   new_string.size());
    if (auto refusal = growth_refusal(text.size(), new_size, max_bytes, file_path)) return *refusal;

    std::string replaced;
    replaced.reserve(new_size);
    int64_t count = 0;
    size_t scan = 0;
    // `scan` marks the end of the previous match, so each round copies the untouched gap and then
    // the replacement. Replacing "ab" with "x" in "1ab2ab3" hits at 1 and 4, moves `scan` to 3 and
    // then 6, and the tail completes "1x2x3".
    for (; hit != std::string_view::npos; hit = find_bytes(text, old_string, scan)) {
        replaced.append(text.substr(scan, hit - scan));
        replaced.append(new_string);
        scan = hit + old_string.size();
        ++count;
    }
    // When the last match ends the file, `scan` equals the text's size and this appends nothing.
    replaced.append(text.substr(scan));
    // The old content is dropped before the write, as `replaced` holds its own copy of everything
    // needed. `text` views the dropped bytes and must not be used from here on.
    bytes.reset();
    ContentPiece pieces[] = {ContentPiece::of_bytes(replaced)};
    return report_write(replace_file_content(target, pieces), file_path, count);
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

// The required list and the default of false have to stay in step with the fields call reads and
// its own fallback for replace_all.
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

std::string EditTool::call(const Json& input) {
    std::string file_path = required_string(input, "file_path");
    std::string old_string = required_string(input, "old_string");
    std::string new_string = required_string(input, "new_string");
    bool replace_all = optional_bool(input, "replace_all", false);

    // A directory opens for reading but is no file to edit: it cannot be opened as one.
    OpenedFile file = open_regular_file(workspace_.get(), file_path, O_RDONLY);
    // The two specific errors are tested before the descriptor, since the general message below
    // would otherwise hide the reason.
    if (file.error == kOutsideWorkspace) return outside_workspace_error(file_path);
    if (file.error == kNotRegularFile) return not_regular_file_error(file_path);
    if (!file.fd) return "Error: Cannot open file: " + file_path;
    // Both search routes rely on this check, which comes after the open, so a path that cannot be
    // opened is reported first.
    if (old_string.empty()) return "Error: old_string must not be empty";
    // Located now, so the new content goes where the old one was read from.
    DirectoryEntry target = locate_file(workspace_.get(), file_path);
    // Other errors stay in `target`, and replace_file_content answers them with cannot_open before
    // it touches the directory.
    if (target.error == kOutsideWorkspace) return outside_workspace_error(file_path);
    if (replace_all) {
        return replace_every(std::move(file.fd), target, file_path, old_string, new_string, max_result_bytes_);
    }
    return replace_unique(std::move(file.fd), target, file_path, old_string, new_string, max_result_bytes_);
}

}  // namespace tallwick
