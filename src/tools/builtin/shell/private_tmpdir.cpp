// Making the private temporary directory with mkdtemp and removing its tree afterwards.
#include "tools/builtin/shell/private_tmpdir.hpp"

#include <fcntl.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "tools/builtin/shell/remove_tree.hpp"

namespace tallwick {
namespace {

std::string host_tmpdir() {
    const char* configured = std::getenv("TMPDIR");
    // Trailing slashes go, so "/var/tmp//" becomes "/var/tmp", while a lone "/" stays.
    std::string directory = configured && configured[0] == '/' ? configured : "/tmp";
    while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
    return directory;
}

}  // namespace

std::optional<PrivateTmpdir> PrivateTmpdir::create() {
    std::string parent = host_tmpdir();
    // Opened before the directory is made, so a failure here leaves nothing behind to remove.
    // O_PATH suffices because the descriptor only serves as the base for relative calls.
    FileDescriptor parent_fd(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent_fd) return std::nullopt;
    std::string template_path = parent + "/tallwick-bash-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable, terminated buffer.
    std::vector<char> path(template_path.begin(), template_path.end());
    path.push_back('\0');
    if (::mkdtemp(path.data()) == nullptr) return std::nullopt;
    std::string made(path.data());
    // With parent "/tmp", five characters are skipped, leaving the bare name that remove_tree_at
    // looks up in the parent.
    std::string name = made.substr(parent.size() + 1);
    return PrivateTmpdir(std::move(made), std::move(parent_fd), std::move(name));
}

PrivateTmpdir::~PrivateTmpdir() {
    if (parent_) remove_tree_at(parent_.get(), name_);
}

}  // namespace tallwick
