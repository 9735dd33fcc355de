// Why the launcher cannot set up the sandbox: a description, what it concerns, and the kernel's error number.
#pragma once

namespace tallwick {

struct Failure {
    const char* what = nullptr;     // nullptr: no failure
    const char* subject = nullptr;  // a path the description is about, if any
    int error = 0;                  // errno; 0 when the description says it all

    explicit operator bool() const { return what != nullptr; }
};

}  // namespace tallwick
