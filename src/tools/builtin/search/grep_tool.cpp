// Grep's description, schema and call: pattern, then path, then candidates, search and report.
#include "tools/builtin/search/grep_tool.hpp"

#include <sys/stat.h>

#include <optional>

#include "tools/builtin/search/reporting/grep_candidates.hpp"
#include "tools/builtin/search/reporting/grep_report.hpp"
#include "tools/builtin/search/reporting/grep_request.hpp"
#include "tools/builtin/search/grep_search.hpp"
#include "tools/builtin/search/walking/language_types.hpp"
#include "tools/builtin/search/matching/line_search.hpp"

namespace tallwick {
namespace {

// Runs one Grep call from its JSON input to the text of its report. The call reads the request,
// compiles the pattern and checks the path, and a failure in either of the last two ends it with
// error text before a file is searched. Candidates then go one at a time to a GrepSearch, which
// feeds a shared GrepReport, and the report's text is the result. The rest describes the tool and
// its parameters to the model.
constexpr const char* kDescription =
    "A powerful search tool built on ripgrep\n"
    "\n"
    "  Usage:\n"
    "  - ALWAYS use Grep for search tasks. NEVER invoke `grep` or `rg` as a Bash command. The Grep tool has been "
    "optimized for correct permissions and access.\n"
    "  - Supports full regex syntax (e.g., \"log.*Error\", \"function\\s+\\w+\")\n"
    "  - Filter files with glob parameter (e.g., \"*.js\", \"**/*.tsx\") or type parameter (e.g., \"js\", \"py\", "
    "\"rust\")\n"
    "  - Output modes: \"content\" shows matching lines, \"files_with_matches\" shows only file paths (default), "
    "\"count\" shows match counts\n"
    "  - Use Agent tool for open-ended searches requiring multiple rounds\n"
    "  - Pattern syntax: Uses ripgrep (not grep) - literal braces need escaping (use `interface\\{\\}` to find "
    "`interface{}` in Go code)\n"
    "  - Multiline matching: By default patterns match within single lines only. For cross-line patterns like "
    "`struct \\{[\\s\\S]*?field`, use `multiline: true`\n";

Json string_property(const char* description) { return Json{{"type", "string"}, {"description", description}}; }

// Stating a default in the schema does not apply it: call() hands the input to read_grep_request
// as it came. The fallback is a Json value so that one helper serves strings, booleans and
// integers.
Json defaulted_property(const char* type, const char* description, Json fallback) {
    return Json{{"type", type}, {"description", description}, {"default", std::move(fallback)}};
}

// A type names a fixed list of globs and overrides `glob`; an unknown type
// filters nothing.
std::vector<std::string> filter_globs(const GrepRequest& request) {
    // The type is tested first, so a request with both type "py" and glob "*.js" filters by the
    // globs for "py" alone.
    if (!request.type.empty()) {
        const std::vector<std::string>* globs = language_globs(request.type);
        // An unknown type gives a null pointer, which must not be dereferenced. It ends in an
        // empty list and does not fall back to `glob`.
        return globs ? *globs : std::vector<std::string>{};
    }
    // An empty glob must not reach the list, where it would count as a filter instead of as no
    // filter.
    if (!request.glob.empty()) return {request.glob};
    return {};
}

}  // namespace

std::string GrepTool::description() const { return kDescription; }

Json GrepTool::input_schema() const {
    Json output_mode = defaulted_property("string", "Output format (default: \"files_with_matches\")",
                                          "files_with_matches");
    // Added before the property is moved into the table below; after that move output_mode no
    // longer holds it.
    output_mode["enum"] = Json::array({"content", "files_with_matches", "count"});
    Json properties = {
        {"pattern", string_property("Regular expression to search for")},
        {"path", string_property("Directory or file to search (default: \".\")")},
        {"glob", string_property("File filter glob pattern (e.g., \"*.rs\", \"**/*.py\")")},
        {"type", string_property(
                     "Language type filter (e.g., \"py\", \"cpp\", \"js\"). Takes precedence over the glob parameter.")},
        {"output_mode", std::move(output_mode)},
        {"-i", defaulted_property("boolean", "Case-insensitive matching (default: false)", false)},
        {"-A", defaulted_property("integer", "Number of context lines after each match (content mode)", 0)},
        {"-B", defaulted_property("integer", "Number of context lines before each match (content mode)", 0)},
        {"-C", defaulted_property("integer", "Shorthand to set both -A and -B simultaneously (content mode)", 0)},
        {"context", defaulted_property("integer", "Alias for -C", 0)},
        {"head_limit",
         defaulted_property("integer", "Maximum number of items to return (default 250, 0=unlimited)", 250)},
        {"offset", defaulted_property("integer", "Number of items to skip (default: 0)", 0)},
        {"multiline", defaulted_property("boolean", "Multiline mode \xE2\x80\x94 not currently supported (ignored)",
                                         false)},
    };
    // Json::array makes plain that the single name is meant as a list of one.
    return Json{{"type", "object"}, {"properties", std::move(properties)}, {"required", Json::array({"pattern"})}};
}

std::string GrepTool::call(const Json& input) {
    // This runs outside the try block, so an exception from reading the request is not turned into
    // error text here.
    GrepRequest request = read_grep_request(input);
    // Empty until the pattern compiles, and declared out here because the search keeps a reference
    // to the matcher until the call ends.
    std::optional<LineMatcher> matcher;
    try {
        matcher.emplace(request.pattern, request.caseless);
    } catch (const RegexError& error) {
        return std::string("Error: Invalid regex pattern: ") + error.what();
    }
    // Filled by whichever branch runs, and read again below to tell a single file from a
    // directory.
    struct stat status {};
    if (workspace_) {
        int error = workspace_->status(request.path, status);
        // Checked before the general failure, so that a path outside the workspace is not reported
        // as missing.
        if (error == kOutsideWorkspace) return outside_workspace_error(request.path);
        if (error != 0) return "Error: Path does not exist: " + request.path;
    } else if (::stat(request.path.c_str(), &status) != 0) {
        return "Error: Path does not exist: " + request.path;
    }
    // One report gathers the results of all files, so the offset and the limit apply to the call
    // as a whole, not to each file.
    GrepReport report(request.mode, request.offset, request.head_limit);
    // The search holds references to the matcher, the request and the report, so these locals must
    // be declared before it and outlive it.
    GrepSearch search(*matcher, request, report, workspace_.get());
    // Passes on search_file's answer, which turns false once the report is full or the search has
    // stopped, when later files could not change the result.
    auto search_one = [&](const GrepCandidate& file) {
        return search.search_file(file.directory_fd, file.name, file.path);
    };
    // Without a workspace, stat() followed links, so a path that is a link to a regular file is
    // treated as that one file.
    for_each_grep_candidate(request.path, S_ISREG(status.st_mode), filter_globs(request), respect_gitignore_,
                            search_one, workspace_.get());
    // Taken only after the candidates have been searched, since each of them may still add to the
    // report.
    return report.text();
}

}  // namespace tallwick
