"""Runs one scripted conversation on a session in its own process, for the crash and concurrency tests.

Usage: python session_child.py SCENARIO KIND LOCATION SESSION_ID MARKER_DIR [LEASE_SECONDS]

KIND is "sqlite" (LOCATION a file) or "postgres" (LOCATION a dsn). A scenario signals
that it reached its waiting point by creating MARKER_DIR/ready; "hold" then waits for
MARKER_DIR/go. Exit status 3, with "busy: ..." on standard output, when another run
holds the session; otherwise the final answer is printed.
"""

import json
import os
import sys
import time

import tallwick

BUSY_EXIT = 3


def tool_use(id, name, **input):
    return {"type": "tool_use", "id": id, "name": name, "input": input}


def scenarios(marker):
    """Each scenario: its prompt, the main model's responses and the helper subagent's.
    A callable response is called (to wait) before its value is returned."""
    ready, go, pid = (os.path.join(marker, name) for name in ("ready", "go", "pid"))

    def then_hang(response):
        def wait():
            open(ready, "w").close()
            time.sleep(60)
            return response
        return wait

    return {
        # Killed while the Bash tool runs: the call is stored, its result never comes.
        "bash_sleep": ("start", [
            [tool_use("t1", "Bash", command="echo one")],
            [tool_use("t2", "Bash", command=f"echo $$ > {pid}; touch {ready}; exec sleep 60")],
            "never reached",
        ], []),
        # Killed inside a model call: everything before it is stored.
        "between_calls": ("start", [
            [tool_use("t1", "Bash", command="echo one")],
            then_hang("never reached"),
        ], []),
        # Killed while a subagent's tool runs: the parent's delegation has no result.
        "subagent_tool": ("start", [
            [tool_use("t1", "helper", task="wait for it")],
            "never reached",
        ], [
            [tool_use("h1", "wait")],
            "never reached",
        ]),
        # Holds the session until told to go on, then finishes.
        "hold": ("hold", [
            [tool_use("t1", "Bash", command=f"touch {ready}; while [ ! -e {go} ]; do sleep 0.05; done; echo held")],
            "finished",
        ], []),
        "quick": ("quick", ["quick answer"], []),
    }


def scripted(responses):
    calls = []

    def model(messages, tools):
        calls.append(messages)
        response = responses[len(calls) - 1]
        return response() if callable(response) else response
    return model


def open_session(kind, location, session_id, lease_seconds):
    if kind == "sqlite":
        return tallwick.SQLiteSession(session_id, location, **({"lease_seconds": lease_seconds} if lease_seconds else {}))
    return tallwick.PostgresSession(session_id, location)


def main():
    scenario, kind, location, session_id, marker = sys.argv[1:6]
    lease_seconds = float(sys.argv[6]) if len(sys.argv) > 6 else None
    prompt, main_responses, helper_responses = scenarios(marker)[scenario]
    engine = tallwick.Engine()
    helper = tallwick.SubAgent("Waits", scripted(helper_responses))

    @helper.tool("wait", "Waits a long time")
    def wait() -> str:
        open(os.path.join(marker, "ready"), "w").close()
        time.sleep(60)
        return "waited"

    engine.add_subagent("helper", helper)
    session = open_session(kind, location, session_id, lease_seconds)
    try:
        answer = tallwick.run(engine, scripted(main_responses), prompt, session=session)
    except tallwick.SessionBusy as error:
        print(f"busy: {error}", flush=True)
        sys.exit(BUSY_EXIT)
    finally:
        session.close()
    print(json.dumps(answer), flush=True)


if __name__ == "__main__":
    main()
