// Unsharing the PID and IPC namespaces, inside a new user namespace where the kernel lets an ordinary process have one.
#include "sandbox/namespaces.hpp"

#include <fcntl.h>
#include <linux/sched.h>

#include "sandbox/decimal.hpp"
#include "sandbox/system_call.hpp"

namespace tallwick {
namespace {

bool unshare(long flags) { return !kernel::failed(kernel::call(__NR_unshare, flags)); }

bool write_file(const char* path, const char* text, size_t length) {
    long fd = kernel::call_with(__NR_openat, AT_FDCWD, path, O_WRONLY | O_CLOEXEC, 0);
    if (kernel::failed(fd)) return false;
    long written = kernel::call_with(__NR_write, fd, text, length);
    kernel::call(__NR_close, fd);
    return written == static_cast<long>(length);
}

// "<id> <id> 1": the one id of the caller, seen as itself inside.
bool map_own_id(const char* path, unsigned long id) {
    char line[64];
    size_t length = 0;
    Decimal number(id);
    for (int copy = 0; copy < 2; ++copy) {
        for (size_t i = 0; i < number.length(); ++i) line[length++] = number.text()[i];
        line[length++] = ' ';
    }
    line[length++] = '1';
    return write_file(path, line, length);
}

// Without a mapping the caller would be nobody inside, and files it makes
// would look foreign to the programs it runs.
bool map_identity(unsigned long uid, unsigned long gid) {
    constexpr char kDeny[] = "deny";
    return write_file("/proc/self/setgroups", kDeny, sizeof kDeny - 1) && map_own_id("/proc/self/uid_map", uid) &&
           map_own_id("/proc/self/gid_map", gid);
}

Namespaces enter_process_namespaces() {
    unsigned long uid = static_cast<unsigned long>(kernel::call(__NR_geteuid));
    unsigned long gid = static_cast<unsigned long>(kernel::call(__NR_getegid));
    if (unshare(CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWIPC)) {
        // A user namespace without its mapping still isolates; the command
        // then runs as the overflow user.
        map_identity(uid, gid);
        return {true, true, true};
    }
    if (unshare(CLONE_NEWPID | CLONE_NEWIPC)) return {false, true, true};
    if (unshare(CLONE_NEWPID)) return {false, true, false};
    return {false, false, unshare(CLONE_NEWIPC)};
}

}  // namespace

Namespaces enter_namespaces() {
    Namespaces namespaces = enter_process_namespaces();
    namespaces.mount = unshare(CLONE_NEWNS);
    return namespaces;
}

}  // namespace tallwick
