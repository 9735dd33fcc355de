"""Answers a session's deferred calls in a process of its own, as a second operator would.

Usage: python approval_state_child.py KIND LOCATION SESSION_ID ANSWER...

Loads the session into a fresh engine (a run with resume=True, which must not call the model),
then gives each ANSWER in turn: "approve:ID" runs the call, "deny:ID" refuses it. Prints
"answered" and exits 0 once every answer is recorded; on a failure prints its type and text
and exits 4.
"""

import sys

import tallwick

FAILED_EXIT = 4


def defer_bash(name, tool_input):
    return tallwick.Defer("shell commands need a person") if name == "Bash" else None


def no_model(messages, tools):
    raise AssertionError("loading a paused conversation must not call the model")


def open_session(kind, location, session_id):
    if kind == "sqlite":
        return tallwick.SQLiteSession(session_id, location)
    return tallwick.PostgresSession(session_id, location)


def main():
    kind, location, session_id, *answers = sys.argv[1:]
    engine = tallwick.Engine()
    engine.before_tool = defer_bash
    with open_session(kind, location, session_id) as session:
        try:
            tallwick.run(engine, no_model, None, resume=True, session=session)
            for answer in answers:
                verb, _, call_id = answer.partition(":")
                engine.resolve(call_id, approve=verb == "approve",
                               **({} if verb == "approve" else {"reason": "the other operator said no"}))
        except Exception as error:
            print(f"{type(error).__name__}: {error}", flush=True)
            sys.exit(FAILED_EXIT)
    print("answered", flush=True)


if __name__ == "__main__":
    main()
