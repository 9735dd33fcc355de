// Loading each directory's ignore files as the walk enters it, and asking them in order of precedence.
#include "tools/builtin/search/walking/ignore_stack.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>

#include "tools/builtin/io/file_descriptor.hpp"
#include "tools/builtin/io/whole_file.hpp"
#include "tools/builtin/search/walking/git_directory.hpp"

namespace tallwick {
namespace {

// Frames for directories above the root carry this depth. The walk counts its own depths from 0,
// so leave() never pops them and they last for the whole walk.
constexpr int kAboveRoot = -1;

// Like git, an ignore file that is a symbolic link is not read: the tree
// could otherwise make the search read any file on the machine.
IgnoreRules rules_from(int directory_fd, const char* name) {
    std::optional<FileBytes> bytes = read_whole_file_at(directory_fd, name, false);
    // A file that cannot be read counts as one without rules.
    return bytes ? IgnoreRules::parse(bytes->view()) : IgnoreRules();
}

// The entry itself is checked, not what it links to, so a dangling link still counts as present.
bool holds_entry(int directory_fd, const char* name) {
    struct stat status {};
    return ::fstatat(directory_fd, name, &status, AT_SYMLINK_NOFOLLOW) == 0;
}

std::optional<std::string> resolved(const std::string& path) {
    // Given a null buffer, realpath allocates the result with malloc, hence free as the deleter.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) return std::nullopt;
    return std::string(real.get());
}

// "/a/b" -> "/a"; "/a" -> "/".
std::string parent_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

IgnoreStack::IgnoreStack(const std::string& root) { add_ancestors(root); }

// Only directories strictly above the root: the walk enters the root itself.
void IgnoreStack::add_ancestors(const std::string& root) {
    // parent_of() works on the text alone, so the path must be absolute, without "..", links or a
    // trailing slash.
    std::optional<std::string> real_root = resolved(root);
    if (!real_root) return;
    std::vector<std::string> above;
    // "/a/b/c" yields "/a/b", "/a", "/", nearest first; a root of "/" yields nothing.
    for (std::string directory = *real_root; directory != "/";) {
        directory = parent_of(directory);
        above.push_back(directory);
    }
    FileDescriptor root_fd(::open(real_root->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A root that holds ".git" is itself the top of its repository, so no rules from above reach
    // it.
    if (!root_fd || holds_entry(root_fd.get(), ".git")) return;
    // The nearest directory holding ".git" is the top; past it no rules apply.
    size_t top = 0;
    std::vector<FileDescriptor> opened;
    for (; top < above.size(); ++top) {
        opened.emplace_back(::open(above[top].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // With an ancestor that cannot be opened the top stays unknown, so no frame is added at
        // all.
        if (!opened.back()) return;
        if (holds_entry(opened.back().get(), ".git")) break;
    }
    if (top == above.size()) return;
    // Runs from the top down to the root's parent, because ignores() reads the frames from the
    // back and needs the deepest last.
    for (size_t i = top + 1; i-- > 0;) {
        const std::string& directory = above[i];
        Frame frame;
        frame.depth = kAboveRoot;
        // For root "/a/b/c" and directory "/a" this gives "b/c/", so "x.txt" is matched there as
        // "b/c/x.txt". "/" already ends in its slash, so only one byte is cut.
        frame.prefix = real_root->substr(directory == "/" ? 1 : directory.size() + 1) + "/";
        IgnoreFilesPresent present{true, true, i == top};
        push_frame(opened[i].get(), std::move(frame), present);
    }
}

void IgnoreStack::enter(int directory_fd, int depth, size_t offset, IgnoreFilesPresent present) {
    if (!present.gitignore && !present.ignore && !present.git) return;
    Frame frame;
    frame.depth = depth;
    // In "src/" the offset is 4, which turns "src/a.c" into "a.c" for this directory's rules.
    frame.offset = offset;
    push_frame(directory_fd, std::move(frame), present);
}

void IgnoreStack::push_frame(int directory_fd, Frame frame, IgnoreFilesPresent present) {
    if (present.ignore) frame.ignore_rules = rules_from(directory_fd, ".ignore");
    if (present.gitignore) frame.gitignore_rules = rules_from(directory_fd, ".gitignore");
    if (present.git) {
        frame.repository_top = true;
        if (std::optional<std::string> excludes = read_repository_excludes(directory_fd)) {
            frame.excludes = IgnoreRules::parse(*excludes);
        }
    }
    // A repository top is kept even without rules, since its frame is what ends the ".gitignore"
    // search in ignores().
    if (frame.ignore_rules.empty() && frame.gitignore_rules.empty() && !frame.repository_top) return;
    frames_.push_back(std::move(frame));
}

// A directory that brought no rules has no frame; the last one then has another depth and stays.
void IgnoreStack::leave(int depth) {
    while (!frames_.empty() && frames_.back().depth == depth) frames_.pop_back();
}

// With a prefix, the returned view points into scratch_ and holds only until the next such call.
std::string_view IgnoreStack::path_in(const Frame& frame, std::string_view relative_path) {
    if (frame.prefix.empty()) return relative_path.substr(frame.offset);
    scratch_.assign(frame.prefix);
    scratch_.append(relative_path);
    return scratch_;
}

IgnoreDecision IgnoreStack::decide(const Frame& frame, const IgnoreRules& rules, std::string_view relative_path,
                                   std::string_view name, bool is_directory) {
    if (rules.empty()) return IgnoreDecision::undecided;
    // Rules without a "/" look at the name alone, so the path is formed only when some rule needs it.
    std::string_view path = frame.needs_path() ? path_in(frame, relative_path) : std::string_view();
    return rules.decide(path, name, is_directory);
}

bool IgnoreStack::ignores(std::string_view relative_path, std::string_view name, bool is_directory) {
    // This pass does not stop at a repository top, so a ".ignore" further up still applies inside
    // a nested repository, and its "!" rule overrides any ".gitignore".
    for (auto frame = frames_.rbegin(); frame != frames_.rend(); ++frame) {
        IgnoreDecision decision = decide(*frame, frame->ignore_rules, relative_path, name, is_directory);
        if (decision != IgnoreDecision::undecided) return decision == IgnoreDecision::ignored;
    }
    for (auto frame = frames_.rbegin(); frame != frames_.rend(); ++frame) {
        IgnoreDecision decision = decide(*frame, frame->gitignore_rules, relative_path, name, is_directory);
        // info/exclude is asked only when the top's own ".gitignore" leaves the path undecided.
        if (decision == IgnoreDecision::undecided && frame->repository_top) {
            decision = decide(*frame, frame->excludes, relative_path, name, is_directory);
        }
        if (decision != IgnoreDecision::undecided) return decision == IgnoreDecision::ignored;
        // Rules of an enclosing repository must not reach into this one.
        if (frame->repository_top) break;
    }
    return false;
}

}  // namespace tallwick
