// A host for the native core without an interpreter: what the test program links in place of the module.
#pragma once

namespace tallwick::fake_host {

// Whether this thread holds the fake interpreter lock. The test's main thread
// starts holding it, as a Python thread calling into the engine would.
bool holds_lock();
void take_lock_on_this_thread();

}  // namespace tallwick::fake_host
