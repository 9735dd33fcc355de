// Choosing the layers: Landlock always, namespaces where allowed, seccomp and Landlock's scopes standing in where not.
#include "sandbox/confinement_plan.hpp"

#include <linux/prctl.h>

#include "sandbox/file_system_rules.hpp"
#include "sandbox/landlock_abi.hpp"
#include "sandbox/supervision.hpp"
#include "sandbox/system_call.hpp"

namespace tallwick {

ConfinementPlan plan_confinement(bool network) {
    ConfinementPlan plan;
    Failure no_landlock;
    plan.landlock_abi = landlock_abi(no_landlock);
    plan.seccomp = !kernel::failed(kernel::call(__NR_prctl, PR_GET_SECCOMP, 0, 0, 0, 0));
    plan.device_ioctls_refused = plan.landlock_abi >= landlock::kFirstIoctlAbi;
    plan.namespaces = enter_namespaces();
    plan.follows_children = !plan.namespaces.pid && can_follow_children();
    plan.scoped = plan.landlock_abi >= landlock::kFirstScopedAbi;
    bool scoped = plan.scoped;

    if (no_landlock) {
        plan.refusal = no_landlock;
    } else if (!plan.seccomp) {
        plan.refusal = {"this kernel has no seccomp filters"};
    } else if (!plan.namespaces.pid && !scoped) {
        plan.refusal = {"no PID namespace is allowed here and this kernel lacks Landlock's signal scope (Linux 6.12), "
                        "so the command could reach the host's processes"};
    } else if (!plan.namespaces.pid && !plan.follows_children) {
        plan.refusal = {"no PID namespace is allowed here and this kernel does not list a process's children, "
                        "so the command's processes could outlive it"};
    } else if (network && !scoped) {
        plan.refusal = {"this kernel lacks Landlock's scope for abstract Unix sockets (Linux 6.12), so the command "
                        "could reach the host's daemons; network=False keeps them out of reach"};
    }
    return plan;
}

}  // namespace tallwick
