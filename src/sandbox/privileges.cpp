// Capability sets emptied with prctl and capset, with root's exec-time capabilities locked off.
#include "sandbox/privileges.hpp"

#include <errno.h>
#include <linux/capability.h>
#include <linux/prctl.h>
#include <linux/securebits.h>

#include "sandbox/system_call.hpp"

namespace tallwick {
namespace {

// Higher than any capability a kernel knows today; the kernel answers EINVAL
// past its last one.
constexpr int kCapabilityLimit = 64;

// Needs CAP_SETPCAP; a process without it cannot drop anything here, but
// neither can it use what stays: with no_new_privs nothing it executes adds a
// capability from the bounding set.
void drop_bounding_set() {
    for (int capability = 0; capability < kCapabilityLimit; ++capability) {
        if (kernel::failed(kernel::call(__NR_prctl, PR_CAPBSET_DROP, capability, 0, 0, 0))) return;
    }
}

// Root would otherwise be given the bounding set again by every execve.
void lock_out_root_capabilities() {
    kernel::call(__NR_prctl, PR_SET_SECUREBITS,
                 SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP | SECBIT_NO_SETUID_FIXUP_LOCKED |
                     SECBIT_KEEP_CAPS_LOCKED,
                 0, 0, 0);
}

}  // namespace

Failure drop_privileges() {
    lock_out_root_capabilities();
    drop_bounding_set();
    long cleared = kernel::call(__NR_prctl, PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    if (kernel::failed(cleared) && cleared != -EINVAL) {
        return {"cannot clear the ambient capabilities", nullptr, static_cast<int>(-cleared)};
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    long set = kernel::call_with(__NR_capset, &header, none);
    if (kernel::failed(set)) return {"cannot drop the capabilities", nullptr, static_cast<int>(-set)};
    return {};
}

}  // namespace tallwick
