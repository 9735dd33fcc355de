// Glob's description, schema and call: walk, match, read modification times, sort newest first.
#include "tools/builtin/search/glob_tool.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "tools/builtin/search/walking/file_walk.hpp"
#include "tools/builtin/search/walking/glob_pattern.hpp"
#include "tools/builtin/io/input_fields.hpp"

namespace tallwick {
namespace {

// Answers a glob query with the matching paths, newest first, one to a line. The call checks the
// root, compiles the pattern, then lets the walk pass files through the match, the time lookup and
// a bounded heap, which is sorted once the walk is over. A missing root, one outside the workspace
// or a pattern that does not compile comes back as error text, whereas a failed time lookup, other
// than for a vanished file, is thrown out of the call.
constexpr const char* kDescription =
    "- Fast file pattern matching tool that works with any codebase size\n"
    "- Supports glob patterns like \"**/*.js\" or \"src/**/*.ts\"\n"
    "- Returns matching file paths sorted by modification time\n"
    "- Use this tool when you need to find files by name patterns\n"
    "- When you are doing an open ended search that may require multiple rounds of globbing and grepping, use the "
    "Agent tool instead";

struct FoundFile {
    std::string path;
    timespec modified;
};

// Newest first; equal times fall back to path order so results are stable.
bool newer_first(const FoundFile& a, const FoundFile& b) {
    if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec > b.modified.tv_sec;
    if (a.modified.tv_nsec != b.modified.tv_nsec) return a.modified.tv_nsec > b.modified.tv_nsec;
    return a.path < b.path;
}

// The result is for output and for breaking ties in the order; the file itself is reached through
// its directory descriptor and name.
std::string display_path(std::string_view path) {
    std::string shown(path);
    std::replace(shown.begin(), shown.end(), '\\', '/');
    return shown;
}

// A file removed since it was listed is left out; any other failure to read
// its time ends the call.
std::optional<timespec> modification_time(const WalkedFile& file) {
    struct stat status {};
    // Flags of 0 follow a link, so a link is dated by its target. The name is copied because a
    // string_view does not promise a terminating zero.
    if (::fstatat(file.directory_fd, std::string(file.name).c_str(), &status, 0) == 0) return status.st_mtim;
    if (errno == ENOENT) return std::nullopt;
    throw std::filesystem::filesystem_error("cannot get file time", std::filesystem::path(std::string(file.path)),
                                            std::error_code(errno, std::generic_category()));
}

// The newest files of a walk, at most `keep` of them, and how many others
// there were. A heap whose top is the oldest kept file holds the memory to
// `keep` paths however large the tree.
struct NewestFiles {
    explicit NewestFiles(size_t keep) : keep(keep) {}

    // With keep at 2 and times 5 and 9 held, a file of time 7 replaces the 5 and left_out becomes
    // 1; a file of time 4 is then dropped and left_out becomes 2.
    void add(FoundFile file) {
        if (files.size() < keep) {
            files.push_back(std::move(file));
            std::push_heap(files.begin(), files.end(), newer_first);
            return;
        }
        // One file is lost from here on, either the newcomer or the oldest kept one, so the count
        // rises in both cases.
        ++left_out;
        // The test for zero must come first, since an empty vector has no front(). The heap orders
        // by newer_first, which puts the oldest file at the front.
        if (keep == 0 || !newer_first(file, files.front())) return;
        // Moves the oldest file to the back, where the newcomer overwrites it; push_heap then
        // restores the heap order.
        std::pop_heap(files.begin(), files.end(), newer_first);
        files.back() = std::move(file);
        std::push_heap(files.begin(), files.end(), newer_first);
    }

    size_t keep;
    std::vector<FoundFile> files;
    uint64_t left_out = 0;
};

NewestFiles matching_files(const std::string& root, const Regex& glob, bool respect_gitignore,
                           const Workspace* workspace) {
    NewestFiles found(kMaxGlobPaths);
    auto visit = [&](const WalkedFile& file) {
        // A match that hits a limit skips the entry.
        if (path_matches_glob(file.relative_path, file.name, glob) != MatchStatus::found) return true;
        // The time is read after the match, so files that do not match cost no status query.
        if (std::optional<timespec> modified = modification_time(file)) {
            found.add({display_path(file.path), *modified});
        }
        return true;
    };
    walk_regular_files(root, visit, WalkOptions{.respect_ignore_files = respect_gitignore, .workspace = workspace});
    return found;
}

}  // namespace

std::string GlobTool::description() const { return kDescription; }

Json GlobTool::input_schema() const {
    Json properties = {
        {"pattern", {{"type", "string"}, {"description", "Glob pattern (e.g., \"**/*.cpp\", \"src/*.hpp\")"}}},
        {"path", {{"type", "string"}, {"description", "Root directory to search (default: \".\")"}}},
    };
    // Only the pattern is required; call() falls back to "." for the path.
    return Json{{"type", "object"}, {"properties", std::move(properties)}, {"required", Json::array({"pattern"})}};
}

std::string GlobTool::call(const Json& input) {
    std::string pattern = required_string(input, "pattern");
    std::string root = optional_string(input, "path", ".");
    struct stat status {};
    if (workspace_) {
        // The workspace reports an outside path with a code of its own, so that case gets its own
        // message before the general one.
        int error = workspace_->status(root, status);
        if (error == kOutsideWorkspace) return outside_workspace_error(root);
        if (error != 0) return "Error: Path does not exist: " + root;
    } else if (::stat(root.c_str(), &status) != 0) {
        return "Error: Path does not exist: " + root;
    }
    // Declared outside the try block because the walk below still needs the compiled glob.
    std::optional<Regex> glob;
    try {
        glob.emplace(compile_glob(pattern));
    } catch (const RegexError& error) {
        return std::string("Error: Invalid glob pattern: ") + error.what();
    }
    NewestFiles found = matching_files(root, *glob, respect_gitignore_, workspace_.get());
    // Nothing can have been left out here: with a limit above zero, the first match is always
    // kept.
    if (found.files.empty()) return "(no matches)";
    // A heap only guarantees its front element, so the files need a full sort before they are
    // listed.
    std::sort(found.files.begin(), found.files.end(), newer_first);
    std::string result;
    for (const FoundFile& file : found.files) {
        result += file.path;
        result += '\n';
    }
    // For 1200 matches the list holds the 1000 newest paths and this line reports 200 older ones.
    if (found.left_out > 0) {
        result += "[... " + std::to_string(found.left_out) + " older paths left out: narrow the pattern or the path ...]";
    }
    return result;
}

}  // namespace tallwick
