// Reads Grep's input object; "-A" and "-B" only count when no symmetric context is asked for.
#include "tools/builtin/search/reporting/grep_request.hpp"

#include <algorithm>

#include "tools/builtin/io/input_fields.hpp"

namespace tallwick {
namespace {

// Any mode outside the enumeration lists files, like the default.
GrepMode mode_named(const std::string& name) {
    if (name == "content") return GrepMode::content;
    if (name == "count") return GrepMode::count;
    return GrepMode::files_with_matches;
}

void read_context(const Json& input, GrepRequest& request) {
    int32_t context = optional_int32(input, "context", 0);
    int32_t symmetric = std::max(context, optional_int32(input, "-C", 0));
    bool content = request.mode == GrepMode::content;
    if (symmetric >= 1) {
        request.lines_before = request.lines_after = symmetric;
        request.with_context = content;
        return;
    }
    // Negative counts would make ranges that leave out the matching line itself.
    request.lines_after = std::max(optional_int32(input, "-A", 0), 0);
    request.lines_before = std::max(optional_int32(input, "-B", 0), 0);
    request.with_context = content && (request.lines_after > 0 || request.lines_before > 0);
}

}  // namespace

GrepRequest read_grep_request(const Json& input) {
    GrepRequest request;
    request.pattern = required_string(input, "pattern");
    request.path = optional_string(input, "path", ".");
    request.glob = optional_string(input, "glob", "");
    request.type = optional_string(input, "type", "");
    request.mode = mode_named(optional_string(input, "output_mode", "files_with_matches"));
    request.caseless = optional_bool(input, "-i", false);
    request.head_limit = optional_int32(input, "head_limit", 250);
    request.offset = std::max(optional_int32(input, "offset", 0), 0);
    read_context(input, request);
    return request;
}

}  // namespace tallwick
