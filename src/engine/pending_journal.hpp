// Where an engine records its deferred calls' state before an approved one runs and after each is resolved.
#pragma once

#include <vector>

#include "core/json.hpp"

namespace tallwick {

class PendingJournal {
public:
    virtual ~PendingJournal() = default;
    // Called with the conversation and the pending state (see pending_state.hpp)
    // before an approved call runs, the call marked "running", and again once a
    // call is resolved. Throwing before the run keeps the call from running and
    // pending; the failure leaves resolve.
    virtual void record(const std::vector<Json>& messages, const Json& pending_state) = 0;
};

}  // namespace tallwick
