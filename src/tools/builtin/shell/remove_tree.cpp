// Depth-first removal with open directory handles, never following links, flattening very deep trees.
#include "tools/builtin/shell/remove_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "tools/builtin/io/file_descriptor.hpp"

namespace tallwick {
namespace {

// Directories deeper than this are moved up to the top of the tree and
// emptied by a later pass, so open handles stay bounded.
constexpr size_t kMaxOpenLevels = 64;
// A command that keeps creating entries must not keep the removal going for ever.
constexpr int kMaxPasses = 1000;
constexpr int kMaxRenameAttempts = 100;

struct Level {
    DIR* dir;
    std::string name;  // in the level above
};

bool is_dot_or_dot_dot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

DIR* open_directory_at(int parent_fd, const char* name) {
    int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return nullptr;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) ::close(fd);
    return dir;
}

void move_to_top(int from_fd, const char* name, int top_fd, unsigned& counter) {
    for (int attempt = 0; attempt < kMaxRenameAttempts; ++attempt) {
        std::string fresh = ".deep-" + std::to_string(counter++);
        if (::renameat2(from_fd, name, top_fd, fresh.c_str(), RENAME_NOREPLACE) == 0 || errno != EEXIST) return;
    }
}

// One pass over the tree below `top_fd`, removing what it meets.
void empty_once(int top_fd, unsigned& counter) {
    // A fresh open, not a duplicate: a duplicate would share the previous
    // pass's reading position, which stands at the end.
    DIR* top = open_directory_at(top_fd, ".");
    if (top == nullptr) return;
    std::vector<Level> stack{{top, ""}};
    while (!stack.empty()) {
        DIR* current = stack.back().dir;
        const dirent* entry = ::readdir(current);
        if (entry == nullptr) {
            std::string finished = std::move(stack.back().name);
            ::closedir(current);
            stack.pop_back();
            if (!stack.empty()) ::unlinkat(::dirfd(stack.back().dir), finished.c_str(), AT_REMOVEDIR);
            continue;
        }
        if (is_dot_or_dot_dot(entry->d_name)) continue;
        int at = ::dirfd(current);
        // Files, links and entries gone meanwhile end here; Linux reports a
        // directory as EISDIR.
        if (::unlinkat(at, entry->d_name, 0) == 0 || errno != EISDIR) continue;
        if (stack.size() >= kMaxOpenLevels) {
            move_to_top(at, entry->d_name, top_fd, counter);
            continue;
        }
        std::string name(entry->d_name);
        if (DIR* below = open_directory_at(at, name.c_str())) stack.push_back({below, std::move(name)});
    }
}

}  // namespace

void remove_tree_at(int parent_fd, const std::string& name) {
    if (::unlinkat(parent_fd, name.c_str(), 0) == 0 || errno != EISDIR) return;
    FileDescriptor top(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!top) return;
    unsigned counter = 0;
    for (int pass = 0; pass < kMaxPasses; ++pass) {
        empty_once(top.get(), counter);
        if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) == 0 || errno != ENOTEMPTY) return;
    }
}

}  // namespace tallwick
