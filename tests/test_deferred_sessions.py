"""Deferred tool calls kept in a session: paused in one process (even killed), approved in another,
each approved call run at most once; stores of the earlier layout upgraded when opened."""

import contextlib
import json
import os
import signal
import sqlite3
import subprocess
import sys
from pathlib import Path

import pytest

import tallwick
from tallwick import SessionBusy, SQLiteSession
from test_sessions import (Interrupted, postgres_database, require_psycopg, scripted, store, user,  # noqa: F401
                           wait_for, wait_until_free)

CHILD = Path(__file__).with_name("approval_child.py")
REASON = "shell commands need a person"


def defer_bash(name, tool_input):
    return tallwick.Defer(REASON) if name == "Bash" else None


def approving_engine():
    engine = tallwick.Engine()
    engine.before_tool = defer_bash
    return engine


def start(phase, store, marker, command):
    return subprocess.Popen([sys.executable, str(CHILD), phase, store.kind, store.location, "approval", str(marker),
                             command], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def kill_at(child, marker_file):
    try:
        wait_for(marker_file, child)
        child.send_signal(signal.SIGKILL)
        return child.communicate()[0]
    finally:
        child.kill()


def kill_leftover(pid_file):
    try:
        os.kill(int(Path(pid_file).read_text()), signal.SIGKILL)
    except (OSError, ValueError):
        pass


def paused_then_killed(store, tmp_path, command):
    """A first process pauses on the deferred Bash call and is killed; what it printed."""
    (tmp_path / "notes.txt").write_text("keep the logs\n")
    printed = kill_at(start("pause", store, tmp_path, command), tmp_path / "ready")
    return json.loads(printed)


def load(store, engine, model):
    """A run that loads the session into `engine` (waiting for a killed holder's lease to go);
    the session, kept open, and what the run returned."""
    return wait_until_free(store, "approval", lambda session: (session, tallwick.run(
        engine, model, None, resume=True, session=session)))


def assert_valid(messages):
    """Every tool_use block is answered exactly once, in the message right after it, in block order."""
    for index, message in enumerate(messages):
        if message["role"] != "assistant" or not isinstance(message["content"], list):
            continue
        asked = [block["id"] for block in message["content"] if block.get("type") == "tool_use"]
        if asked:
            answered = [block["tool_use_id"] for block in messages[index + 1]["content"]]
            assert answered == asked


def test_a_deferred_bash_call_approved_in_a_new_process_after_the_first_was_killed(store, tmp_path):
    counter = tmp_path / "ran.txt"
    command = f"echo once >> {counter}"
    pending = paused_then_killed(store, tmp_path, command)
    expected = [{"id": "t1", "name": "Bash", "input": {"command": command}, "reason": REASON}]
    assert pending == expected and not counter.exists()

    engine, model = approving_engine(), scripted(["Cleaned up."])
    session, paused = load(store, engine, model)
    assert isinstance(paused, tallwick.Paused) and paused.pending == expected and model.calls == []

    engine.resolve("t1")
    assert counter.read_text() == "once\n"
    # Recorded before the conversation goes on: another reader sees the results already.
    reader = store.open("approval")
    assert reader.stored_pending() is None
    assert [block["tool_use_id"] for block in reader.stored_messages()[-1]["content"]] == ["t1", "t2"]

    assert tallwick.run(engine, model, None, resume=True, session=session) == "Cleaned up."
    results = model.calls[0][-1]["content"]
    assert [(block["tool_use_id"], block.get("is_error", False)) for block in results] == [("t1", False), ("t2", False)]
    assert "keep the logs" in results[1]["content"]
    assert counter.read_text() == "once\n"
    assert reader.stored_messages() == engine.messages
    assert_valid(engine.messages)


def test_a_process_killed_while_an_approved_call_runs_leaves_it_cut_off_never_pending(store, tmp_path):
    counter, pid = tmp_path / "ran.txt", tmp_path / "pid"
    command = f"echo once >> {counter}; echo $$ > {pid}; touch {tmp_path}/ran; exec sleep 60"
    paused_then_killed(store, tmp_path, command)
    try:
        kill_at(start("approve", store, tmp_path, command), tmp_path / "ran")
    finally:
        kill_leftover(pid)
    stored = store.open("approval").stored_pending()
    assert [(call["id"], call["status"]) for call in stored["calls"]] == [("t1", "running"), ("t2", "done")]

    engine, model = approving_engine(), scripted(["It may have run; checking."])
    session, answer = load(store, engine, model)
    assert answer == "It may have run; checking."
    assert model.calls[0][-1] == user([Interrupted("t1"), model.calls[0][-1]["content"][1]])
    assert counter.read_text() == "once\n" and engine.pending_calls == []
    assert store.open("approval").stored_pending() is None
    assert_valid(store.open("approval").stored_messages())


def test_two_processes_answering_one_call_run_it_once(store, tmp_path):
    counter = tmp_path / "ran.txt"
    command = f"echo once >> {counter}"
    first = approving_engine()
    model = scripted([[{"type": "tool_use", "id": "t1", "name": "Bash", "input": {"command": command}}]])
    assert isinstance(tallwick.run(first, model, "go", session=store.open("approval")), tallwick.Paused)
    second = approving_engine()
    _, paused = load(store, second, scripted([]))
    assert [call["id"] for call in paused.pending] == ["t1"]

    first.resolve("t1")
    with pytest.raises(SessionBusy, match="changed by another process"):
        second.resolve("t1")
    assert counter.read_text() == "once\n"
    # The loser's call never ran and stays pending there; the store holds the winner's result.
    assert [call["id"] for call in second.pending_calls] == ["t1"]
    assert store.open("approval").stored_messages() == first.messages


@pytest.mark.parametrize("driver", ["run", "arun"])
def test_a_denied_call_and_one_given_a_result_are_stored_and_the_run_goes_on(store, driver):
    import asyncio

    engine = approving_engine()
    calls = [{"type": "tool_use", "id": call_id, "name": "Bash", "input": {"command": "exit 1"}}
             for call_id in ("a", "b")]
    model = scripted([calls, "ok"])

    def drive(prompt, **options):
        session = store.open("approval")
        if driver == "run":
            return tallwick.run(engine, model, prompt, session=session, **options)
        return asyncio.run(tallwick.arun(engine, model, prompt, session=session, **options))

    assert isinstance(drive("go"), tallwick.Paused)
    engine.resolve("a", approve=False, reason="no")
    engine.resolve("b", result="skipped by the operator")
    assert drive(None, resume=True) == "ok"
    assert model.calls[1][-1]["content"] == [
        {"type": "tool_result", "tool_use_id": "a", "content": "Permission denied: no", "is_error": True},
        {"type": "tool_result", "tool_use_id": "b", "content": "skipped by the operator"}]
    assert store.open("approval").stored_messages() == engine.messages


def test_a_closed_session_keeps_the_call_pending_instead_of_running_it_unrecorded(tmp_path):
    counter = tmp_path / "ran.txt"
    engine = approving_engine()
    session = SQLiteSession("approval", tmp_path / "s.db")
    model = scripted([[{"type": "tool_use", "id": "t1", "name": "Bash", "input": {"command": f"echo x >> {counter}"}}]])
    tallwick.run(engine, model, "go", session=session)
    session.close()
    with pytest.raises(tallwick.SessionStoreError, match="closed"):
        engine.resolve("t1")
    assert not counter.exists() and [call["id"] for call in engine.pending_calls] == ["t1"]


# ---------------------------------------------------------------- stores of the earlier layout

SQLITE_V1 = [
    "CREATE TABLE sessions (session_id TEXT PRIMARY KEY, created REAL NOT NULL, updated REAL NOT NULL)",
    "CREATE TABLE messages (session_id TEXT NOT NULL, seq INTEGER NOT NULL, body TEXT NOT NULL,"
    " PRIMARY KEY (session_id, seq))",
    "CREATE TABLE leases (session_id TEXT PRIMARY KEY, token TEXT NOT NULL, machine TEXT NOT NULL,"
    " pid INTEGER NOT NULL, started TEXT NOT NULL, expires REAL NOT NULL)",
    "INSERT INTO sessions VALUES ('approval', 0, 0)",
    """INSERT INTO messages VALUES ('approval', 0, '{"role":"user","content":"earlier"}')""",
    f"PRAGMA application_id = {0x54574B53}",  # "TWKS"
    "PRAGMA user_version = 1",
]

POSTGRES_V1 = [
    "CREATE TABLE tallwick_meta (key text PRIMARY KEY, value text NOT NULL)",
    "CREATE TABLE tallwick_sessions (session_id text PRIMARY KEY,"
    " created timestamptz NOT NULL DEFAULT now(), updated timestamptz NOT NULL DEFAULT now())",
    "CREATE TABLE tallwick_messages (session_id text NOT NULL, seq integer NOT NULL, body text NOT NULL,"
    " PRIMARY KEY (session_id, seq))",
    "INSERT INTO tallwick_meta VALUES ('schema', 'tallwick-sessions'), ('schema_version', '1')",
    "INSERT INTO tallwick_sessions (session_id) VALUES ('approval')",
    """INSERT INTO tallwick_messages VALUES ('approval', 0, '{"role":"user","content":"earlier"}')""",
]


def old_store(kind, tmp_path, request):
    if kind == "sqlite":
        location = str(tmp_path / "old.db")
        with sqlite3.connect(location) as conn:
            for statement in SQLITE_V1:
                conn.execute(statement)
        conn.close()
        return tallwick.SQLiteSession, location
    psycopg = require_psycopg()
    location = request.getfixturevalue("postgres_database")
    with psycopg.connect(location, autocommit=True) as conn:
        for statement in POSTGRES_V1:
            conn.execute(statement)
    return tallwick.PostgresSession, location


@pytest.mark.parametrize("kind", ["sqlite", "postgres"])
def test_a_store_of_the_earlier_layout_opens_keeps_its_messages_and_takes_pending_calls(kind, tmp_path, request):
    cls, location = old_store(kind, tmp_path, request)
    assert cls.list_sessions(location) == ["approval"]
    with cls("approval", location) as session:
        assert session.stored_messages() == [user("earlier")] and session.stored_pending() is None
        engine = approving_engine()
        model = scripted([[{"type": "tool_use", "id": "t1", "name": "Bash", "input": {"command": "true"}}]])
        assert isinstance(tallwick.run(engine, model, None, resume=True, session=session), tallwick.Paused)
    with cls("approval", location) as again:
        assert [call["id"] for call in again.stored_pending()["calls"]] == ["t1"]
        again.clear()
        assert again.stored_pending() is None and again.stored_messages() == []
    if kind == "sqlite":
        with contextlib.closing(sqlite3.connect(location)) as conn:
            assert conn.execute("PRAGMA user_version").fetchone()[0] == 2
    assert cls.delete_session(location, "approval") is True
