"""Runs one step of an approval flow on a session in its own process, for the tests that kill it.

Usage: python approval_child.py PHASE KIND LOCATION SESSION_ID MARKER_DIR COMMAND

PHASE "pause": the model asks for Bash COMMAND (deferred) and a Read, the run pauses, the
child creates MARKER_DIR/ready and waits to be killed. PHASE "approve": the child loads the
session, approves the pending call and runs it (COMMAND itself signals and waits to be killed).
PHASE "pause-nested": the model delegates to the subagent "helper" (see nested_engine), whose
model asks for Bash COMMAND (deferred by the engine's hook), and the whole run pauses as in "pause".
"""

import json
import os
import sys
import time

import tallwick


def defer_bash(name, tool_input):
    return tallwick.Defer("shell commands need a person") if name == "Bash" else None


def response(command, marker):
    return [{"type": "text", "text": "Checking first."},
            {"type": "tool_use", "id": "t1", "name": "Bash", "input": {"command": command}},
            {"type": "tool_use", "id": "t2", "name": "Read", "input": {"file_path": os.path.join(marker, "notes.txt")}}]


def nested_engine():
    """An engine whose hook defers Bash, with a subagent "helper" that may run it."""
    engine = tallwick.Engine()
    engine.before_tool = defer_bash
    engine.add_subagent("helper", tallwick.SubAgent("Runs commands", None, tools=["Bash", "Read"]))
    return engine


def delegation(task):
    return [{"type": "tool_use", "id": "m1", "name": "helper", "input": {"task": task}}]


def open_session(kind, location, session_id):
    if kind == "sqlite":
        return tallwick.SQLiteSession(session_id, location)
    return tallwick.PostgresSession(session_id, location)


def no_model(messages, tools):
    raise AssertionError("a paused conversation must not call the model")


def main():
    phase, kind, location, session_id, marker, command = sys.argv[1:7]
    engine = nested_engine() if phase == "pause-nested" else tallwick.Engine()
    engine.before_tool = defer_bash
    session = open_session(kind, location, session_id)
    if phase == "pause":
        paused = tallwick.run(engine, lambda messages, tools: response(command, marker), "tidy up", session=session)
    elif phase == "pause-nested":
        paused = tallwick.run(engine, lambda messages, tools: delegation("tidy up"), "tidy up", session=session,
                              subagent_models={"helper": lambda messages, tools: response(command, marker)})
    else:
        paused = tallwick.run(engine, no_model, None, resume=True, session=session)
    print(json.dumps(paused.pending), flush=True)
    if phase.startswith("pause"):
        open(os.path.join(marker, "ready"), "w").close()
    else:
        engine.resolve("t1")
    time.sleep(60)


if __name__ == "__main__":
    main()
