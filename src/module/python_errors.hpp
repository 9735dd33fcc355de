// Which Python exceptions a tool may not swallow.
#pragma once

#include <string>
#include <utility>

#include <pybind11/pybind11.h>

namespace tallwick {

// Ctrl-C and sys.exit() leave the step loop as they are instead of becoming
// tool results. Needs the interpreter lock.
inline bool is_interrupt(const pybind11::error_already_set& error) {
    return error.matches(PyExc_KeyboardInterrupt) || error.matches(PyExc_SystemExit);
}

// Runs `body`; any failure but Ctrl-C or sys.exit() is handed, as its text, to
// `on_failure`, whose value is returned instead. Needs the interpreter lock.
template <typename Body, typename OnFailure>
auto unless_interrupted(Body&& body, OnFailure&& on_failure) -> decltype(body()) {
    try {
        return body();
    } catch (pybind11::error_already_set& error) {
        if (is_interrupt(error)) throw;
        return on_failure(std::string(error.what()));
    } catch (const std::exception& error) {
        return on_failure(std::string(error.what()));
    }
}

// The same, for work whose failure nobody needs to hear about.
template <typename Body>
void ignoring_failures(Body&& body) {
    unless_interrupted(std::forward<Body>(body), [](const std::string&) {});
}

}  // namespace tallwick
