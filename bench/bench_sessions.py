"""Sessions: appending one message and loading a 10,000-message conversation, against a JSON-lines file
appended with fsync and `json.loads` of the whole history from one file.

Targets: an SQLite append at most 1.5x the fsync'd line, a load at most 2x `json.loads`.
PostgreSQL rows are added when a throwaway server can be started here (TALLWICK_BENCH_POSTGRES=0 leaves
them out); they go over a Unix socket to a server that syncs its own log.
Run alone: python bench/bench_sessions.py
"""

import json
import os
import pathlib
import sys
import tempfile

from bench_value_bridge import conversation
from timing import best_of, row

import tallwick

HISTORY = 10_000
APPENDS = 200


def jsonl_append(path, message):
    """What a user would otherwise write to keep a conversation across crashes."""
    with open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(message) + "\n")
        f.flush()
        os.fsync(f.fileno())


def json_load(path):
    with open(path, encoding="utf-8") as f:
        return json.loads(f.read())


def baselines(folder, messages):
    history = os.path.join(folder, "history.json")
    with open(history, "w", encoding="utf-8") as f:
        json.dump(messages, f)
    assert json_load(history) == messages
    lines = os.path.join(folder, "history.jsonl")
    message = messages[1]
    return {
        "append": best_of(lambda: jsonl_append(lines, message), repeat=3, number=APPENDS),
        "load": best_of(lambda: json_load(history), repeat=5),
    }


def measure(session, messages):
    session.append(messages)
    assert session.messages() == messages
    message = messages[1]
    appended = best_of(lambda: session.append([message]), repeat=3, number=APPENDS)
    session.replace(messages)
    loaded = best_of(session.messages, repeat=5)
    return appended, loaded


def rows(store, appended, loaded, base, targets):
    append_note = f"target <= {targets[0]}x" if targets else ""
    load_note = f"target <= {targets[1]}x" if targets else ""
    return [
        row(f"{store}: append one message", appended, "JSON-lines append + fsync", base["append"], note=append_note),
        row(f"{store}: load {HISTORY:,} messages", loaded, "json.loads of one history file", base["load"],
            note=load_note),
    ]


def postgres_rows(messages, base):
    if os.environ.get("TALLWICK_BENCH_POSTGRES") == "0":
        return []
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
    import postgres_server
    try:
        server = postgres_server.start()
    except postgres_server.Unavailable as error:
        print(f"PostgreSQL rows left out: {error}", file=sys.stderr)
        return []
    try:
        with tallwick.PostgresSession("bench", server.dsn()) as session:
            return rows("PostgreSQL", *measure(session, messages), base, None)
    finally:
        server.stop()


def run():
    messages = conversation(HISTORY)
    with tempfile.TemporaryDirectory(prefix="tallwick-bench-sessions-") as folder:
        base = baselines(folder, messages)
        with tallwick.SQLiteSession("bench", os.path.join(folder, "sessions.db")) as session:
            found = rows("SQLite", *measure(session, messages), base, (1.5, 2))
    return found + postgres_rows(messages, base)


if __name__ == "__main__":
    for r in run():
        print(f"{r['case']:<34} {r['ours_s'] * 1e3:8.3f}ms  {r['baseline']:<32} {r['baseline_s'] * 1e3:8.3f}ms"
              f"  {r['ours_s'] / r['baseline_s']:5.2f}x  {r.get('note', '')}")
