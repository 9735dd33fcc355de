// Walking the workspace for git folders at the time of each command, so a repository cloned by an earlier one is covered.
#include "tools/builtin/shell/git_folders.hpp"

#include <filesystem>

namespace tallwick {
namespace {

namespace fs = std::filesystem;

constexpr char kGitFolder[] = ".git";
constexpr char kSubmodules[] = "modules";
constexpr char kHead[] = "HEAD";
// Installed packages, not the user's repositories, and by far the largest
// trees in a workspace: walking them would cost every command dearly.
constexpr const char* kPackageFolders[] = {"node_modules", ".venv", ".tox", "__pycache__"};

bool is_package_folder(const fs::path& path) {
    std::string name = path.filename().string();
    for (const char* folder : kPackageFolders) {
        if (name == folder) return true;
    }
    return false;
}

bool is_real_directory(const fs::directory_entry& entry) {
    std::error_code error;
    return entry.is_directory(error) && !entry.is_symlink(error);
}

// A submodule's git folder holds HEAD; nested submodules lie further down.
void add_submodule_folders(const fs::path& git_folder, std::vector<std::string>& folders) {
    std::error_code error;
    fs::recursive_directory_iterator walk(git_folder / kSubmodules, fs::directory_options::skip_permission_denied,
                                          error);
    for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
        if (!is_real_directory(*walk)) {
            walk.disable_recursion_pending();
            continue;
        }
        std::error_code missing;
        if (fs::is_regular_file(walk->path() / kHead, missing)) folders.push_back(walk->path().string());
    }
}

}  // namespace

std::vector<std::string> git_folders_in(const std::string& workspace) {
    std::vector<std::string> folders;
    std::error_code error;
    fs::recursive_directory_iterator walk(workspace, fs::directory_options::skip_permission_denied, error);
    for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
        if (walk->path().filename() != kGitFolder) {
            if (is_package_folder(walk->path())) walk.disable_recursion_pending();
            continue;
        }
        std::error_code status_error;
        if (walk->is_regular_file(status_error) && !walk->is_symlink(status_error)) {
            folders.push_back(walk->path().string());  // a worktree's or submodule's pointer to its git folder
            continue;
        }
        if (!is_real_directory(*walk)) continue;
        walk.disable_recursion_pending();
        folders.push_back(walk->path().string());
        add_submodule_folders(walk->path(), folders);
    }
    return folders;
}

}  // namespace tallwick
