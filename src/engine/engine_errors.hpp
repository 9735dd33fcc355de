// The engine's failures that callers tell apart by kind: a busy engine, a used-up turn limit, calls awaiting approval.
#pragma once

#include <stdexcept>

namespace tallwick {

// A call found the engine (or subagent) busy with a call made on another
// thread. Callers catch it to wait or give up; a call made from inside the
// engine's own running step is a mistake of the program instead, and stays a
// plain runtime_error with the same text.
class EngineBusyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A step went past the engine's max_turns. An invalid_argument, as every
// misuse of step is, so callers that catch those keep working.
class TurnLimitError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// The step (or message) came while tool calls of the last step still wait to be
// resolved. An invalid_argument, as every misuse of step is.
class PendingCallsError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

}  // namespace tallwick
