// Intersecting two allow-lists of folders: a path of one list survives where the other list holds it.
#include "agents/sandbox_narrowing.hpp"

#include <algorithm>

namespace tallwick {
namespace {

bool within(const std::string& path, const std::string& folder) {
    if (path == folder) return true;
    // The root needs its own case: the test below would look for a slash at index 1, where "/etc"
    // has an "e".
    if (folder == "/") return true;
    // The slash after the prefix keeps "/home/ab" out of "/home/a".
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

// An empty list holds nothing, so a list that is set but empty narrows the result to no paths.
bool held_by(const std::string& path, const std::vector<std::string>& folders) {
    return std::any_of(folders.begin(), folders.end(), [&](const std::string& folder) { return within(path, folder); });
}

void add_once(std::vector<std::string>& paths, const std::string& path) {
    if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
}

}  // namespace

std::optional<std::vector<std::string>> narrowed_reads(const std::optional<std::vector<std::string>>& parent,
                                                       const std::optional<std::vector<std::string>>& own) {
    if (!parent) return own;
    if (!own) return parent;
    std::vector<std::string> both;
    for (const std::string& path : *own) {
        if (held_by(path, *parent)) add_once(both, path);
    }
    // The second pass catches parent paths below an own one: own "/a" with parent "/a/b" gives
    // "/a/b". Paths in both lists pass twice, hence add_once.
    for (const std::string& path : *parent) {
        if (held_by(path, *own)) add_once(both, path);
    }
    return both;
}

}  // namespace tallwick
