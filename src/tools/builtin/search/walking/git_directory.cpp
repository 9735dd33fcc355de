// Follows ".git" files and worktree "commondir" links to the info/exclude a repository uses.
#include "tools/builtin/search/walking/git_directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <string_view>

#include "tools/builtin/io/whole_file.hpp"

namespace tallwick {
namespace {

std::optional<std::string> read_text_at(int directory_fd, const std::string& path) {
    std::optional<FileBytes> bytes = read_whole_file_at(directory_fd, path.c_str());
    if (!bytes) return std::nullopt;
    return std::string(bytes->view());
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
    return text;
}

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

// A ".git" folder is the repository's own; a ".git" file points to it.
std::optional<std::string> git_directory(int directory_fd) {
    struct stat status {};
    if (::fstatat(directory_fd, ".git", &status, 0) != 0) return std::nullopt;
    if (S_ISDIR(status.st_mode)) return std::string(".git");
    std::optional<std::string> link = read_text_at(directory_fd, ".git");
    constexpr std::string_view kPrefix = "gitdir: ";
    if (!link || !link->starts_with(kPrefix)) return std::nullopt;
    return std::string(trimmed(std::string_view(*link).substr(kPrefix.size())));
}

}  // namespace

std::optional<std::string> read_repository_excludes(int directory_fd) {
    std::optional<std::string> own = git_directory(directory_fd);
    if (!own) return std::nullopt;
    std::string shared = *own;
    // A linked worktree's directory names the main repository's in "commondir".
    if (std::optional<std::string> common = read_text_at(directory_fd, *own + "/commondir")) {
        std::string_view target = trimmed(*common);
        shared = is_absolute(target) ? std::string(target) : *own + "/" + std::string(target);
    }
    return read_text_at(directory_fd, shared + "/info/exclude");
}

}  // namespace tallwick
