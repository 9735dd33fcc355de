"""Durable sessions on SQLite and PostgreSQL: storage, repair, run(session=...), crashes, concurrent runs, bad input."""

import asyncio
import contextlib
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import threading
import time
import traceback
import uuid
from pathlib import Path

import pytest

import tallwick
from full_disk import fill_up, mounted_tiny_disk
from tallwick import PostgresSession, SessionBusy, SessionStoreError, SQLiteSession

CHILD = Path(__file__).with_name("session_child.py")
BUSY_EXIT = 3
SECRET = "s3cret-Pa55word"


# ---------------------------------------------------------------- stores under test

class Store:
    """One store under test: where it lives, and how to open, list and delete its sessions."""

    def __init__(self, kind, location):
        self.kind, self.location = kind, location
        self.cls = SQLiteSession if kind == "sqlite" else PostgresSession
        self.opened = []

    def open(self, session_id="s", **options):
        session = self.cls(session_id, self.location, **options)
        self.opened.append(session)
        return session

    def list(self):
        return self.cls.list_sessions(self.location)

    def delete(self, session_id):
        return self.cls.delete_session(self.location, session_id)

    def close_all(self):
        for session in self.opened:
            session.close()


def require_psycopg():
    if os.environ.get("CI") == "true":
        import psycopg
        return psycopg
    return pytest.importorskip("psycopg", reason="psycopg is not installed (pip install '.[postgres]')")


@pytest.fixture
def postgres_database(postgres_server):
    """A fresh, empty database on the throwaway server; its dsn."""
    psycopg = require_psycopg()
    from psycopg import sql

    name = f"t_{uuid.uuid4().hex[:16]}"
    with psycopg.connect(postgres_server.dsn(), autocommit=True) as admin:
        admin.execute(sql.SQL("CREATE DATABASE {}").format(sql.Identifier(name)))
    yield postgres_server.dsn(name)
    with psycopg.connect(postgres_server.dsn(), autocommit=True) as admin:
        admin.execute(sql.SQL("DROP DATABASE {} WITH (FORCE)").format(sql.Identifier(name)))


@pytest.fixture(params=["sqlite", "postgres"])
def store(request, tmp_path):
    if request.param == "sqlite":
        location = str(tmp_path / "sessions.db")
    else:
        location = request.getfixturevalue("postgres_database")
    opened = Store(request.param, location)
    yield opened
    opened.close_all()


# ---------------------------------------------------------------- messages and models

def user(content):
    return {"role": "user", "content": content}


def assistant(*blocks):
    return {"role": "assistant", "content": list(blocks)}


def text(value):
    return {"type": "text", "text": value}


def use(id, name, **input):
    return {"type": "tool_use", "id": id, "name": name, "input": input}


def result(id, content, **extra):
    return {"type": "tool_result", "tool_use_id": id, "content": content, **extra}


class Interrupted:
    """Equals the error result a repaired history holds for the cut-off call `id`."""

    def __init__(self, id):
        self.id = id

    def __eq__(self, other):
        return (isinstance(other, dict) and other.get("tool_use_id") == self.id and other.get("is_error") is True
                and other.get("type") == "tool_result" and "interrupted" in str(other.get("content")))

    def __repr__(self):
        return f"Interrupted({self.id!r})"


def scripted(responses):
    calls = []

    def model(messages, tools):
        calls.append(messages)
        response = responses[len(calls) - 1]
        return response(messages) if callable(response) else response

    model.calls = calls
    return model


def shape(messages):
    """Each message as (role, its text or the ids and texts of its blocks)."""
    shown = []
    for message in messages:
        content = message["content"]
        if isinstance(content, list):
            content = [block.get("id") or block.get("tool_use_id") or block.get("text") for block in content]
        shown.append((message["role"], content))
    return shown


def wait_until_free(store, session_id, run, timeout=30):
    """Runs `run(session)` as soon as the session can be taken (a killed holder's
    connection may take a moment to be noticed by the server)."""
    deadline = time.monotonic() + timeout
    while True:
        session = store.open(session_id)
        try:
            return run(session)
        except SessionBusy:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


# ---------------------------------------------------------------- storing

def test_sessions_keep_their_messages_apart_and_in_order(store):
    alpha, beta = store.open("alpha"), store.open("beta")
    alpha.append([user("one"), assistant(text("two"))])
    alpha.append([user("three")])
    beta.append([user("other")])
    reader = store.open("alpha")
    assert reader.messages() == [user("one"), assistant(text("two")), user("three")]

    alpha.replace([user("summary")])
    alpha.append([user("after")])
    assert reader.messages() == [user("summary"), user("after")]

    alpha.clear()
    assert reader.messages() == [] and store.list() == ["alpha", "beta"]
    assert store.delete("alpha") is True and store.delete("alpha") is False
    assert store.list() == ["beta"] and beta.messages() == [user("other")]


@pytest.mark.parametrize("message", [
    user("é 🙂 \u2028 \"quoted\" \\ '; DROP TABLE messages; -- %s ?"),
    user("lone surrogate \ud800 stays"),
    assistant(use("x", "tool", big=2**63 + 1, fraction=0.1, negative=-1e300, none=None, nested=[[], {"": [1]}])),
    {"role": "user", "content": [result("x", "", is_error=False)], "extra": {"kept": True}},
])
def test_a_message_comes_back_exactly(store, message):
    store.open("s").append([message])
    assert store.open("s").stored_messages() == [message]


def test_session_ids_are_data_not_sql(store):
    ids = ["'; DROP TABLE messages; --", "\" OR 1=1 --", "%s", "?", "ünïcödé", "x" * 2000, "a\nb"]
    for number, session_id in enumerate(ids):
        store.open(session_id).append([user(str(number))])
    assert store.list() == sorted(ids)
    for number, session_id in enumerate(ids):
        assert store.open(session_id).messages() == [user(str(number))]


@pytest.mark.parametrize("session_id, error", [
    ("", ValueError), ("a\x00b", ValueError), (None, TypeError), (7, TypeError), (b"s", TypeError),
])
def test_session_id_must_be_non_empty_text(store, session_id, error):
    with pytest.raises(error):
        store.open(session_id)
    with pytest.raises(error):
        store.delete(session_id)
    assert store.list() == []


@pytest.mark.parametrize("messages", [
    "text", {"role": "user"}, [1], [user(object())], [user("fine"), {"role": "user", "content": {1, 2}}],
])
def test_messages_must_be_json_dicts_and_a_batch_is_all_or_nothing(store, messages):
    session = store.open()
    session.append([user("kept")])
    for write in (session.append, session.replace):
        with pytest.raises(TypeError):
            write(messages)
    assert session.stored_messages() == [user("kept")]


# ---------------------------------------------------------------- repair on load

@pytest.mark.parametrize("stored, loaded", [
    pytest.param([user("go"), assistant(use("1", "Bash")), user([result("1", "ok")])], None, id="answered"),
    pytest.param([user("go"), assistant(text("hi"))], None, id="no tool calls"),
    pytest.param([user("go"), assistant(text("let me"), use("1", "Bash"), use("2", "Read"))],
                 [user("go"), assistant(text("let me"), use("1", "Bash"), use("2", "Read")),
                  user([Interrupted("1"), Interrupted("2")])], id="cut off while both ran"),
    pytest.param([assistant(use("1", "Bash"), use("2", "Read")), user([result("1", "ok")])],
                 [assistant(use("1", "Bash"), use("2", "Read")), user([result("1", "ok"), Interrupted("2")])],
                 id="one of two answered"),
    pytest.param([assistant(use("1", "Bash")), user("are you there?")],
                 [assistant(use("1", "Bash")), user([Interrupted("1")]), user("are you there?")],
                 id="the user spoke after the cut"),
    pytest.param([assistant(use("1", "Bash")), user([result("1", "ok")]), assistant(text("done"))], None,
                 id="only the last call counts"),
])
def test_cut_off_tool_calls_load_as_error_results(store, stored, loaded):
    session = store.open()
    session.append(stored)
    assert session.messages() == (stored if loaded is None else loaded)
    assert session.stored_messages() == stored  # loading never rewrites the store


# ---------------------------------------------------------------- run(session=...)

def adding_engine(max_turns=-1):
    engine = tallwick.Engine(tools=False, max_turns=max_turns)

    @engine.tool("add", "Adds two integers")
    def add(a: int, b: int) -> int:
        return a + b
    return engine


def test_run_stores_the_conversation_and_a_new_engine_resumes_it(store):
    first = adding_engine()
    session = store.open("chat")
    assert tallwick.run(first, scripted([[use("1", "add", a=2, b=3)], "five"]), "2+3?", session=session) == "five"
    assert session.stored_messages() == first.messages
    session.close()

    second = adding_engine()
    later = scripted(["it was five"])
    assert tallwick.run(second, later, "what was it?", session=store.open("chat")) == "it was five"
    assert later.calls[0] == first.messages + [user("what was it?")]
    assert store.open("chat").stored_messages() == second.messages == [
        *first.messages, user("what was it?"), assistant(text("it was five"))]


def test_every_message_is_stored_before_the_next_model_call(store):
    reader = store.open("live")
    engine = tallwick.Engine(system_prompt="be brief", tools=False)
    checked = []

    def check(where, expected):
        assert reader.stored_messages() == expected, where
        checked.append(where)

    @engine.tool("double", "Doubles a number")
    def double(n: int) -> int:
        # The response that called this tool is stored before the tool runs.
        check("tool", [user("go"), assistant(use("1", "double", n=21), use("2", "helper", task="t"))])
        return n * 2

    def main_turn(response):
        return lambda messages: (check("main model", messages[1:]), response)[1]

    def helper_turn(response):
        return lambda messages: (check("helper model", engine.messages), response)[1]

    engine.add_subagent("helper", tallwick.SubAgent("Helps", scripted([helper_turn("helped")])))
    model = scripted([main_turn([use("1", "double", n=21), use("2", "helper", task="t")]), main_turn("42")])
    assert tallwick.run(engine, model, "go", session=store.open("live")) == "42"
    assert checked == ["main model", "tool", "helper model", "main model"]
    assert reader.stored_messages() == engine.messages


def test_a_compaction_during_the_run_replaces_the_stored_conversation(store):
    engine = adding_engine()

    def compact_after_first_result(event):
        if event.kind == "tool_result" and event.data["id"] == "1":
            assert engine.maybe_compact(lambda messages: "<result>2+3 is 5</result>", threshold=0)

    session = store.open()
    model = scripted([[use("1", "add", a=2, b=3)], [use("2", "add", a=5, b=1)], "six"])
    tallwick.run(engine, model, "add things", session=session, on_event=compact_after_first_result)
    assert model.calls[1] == [user("2+3 is 5")]
    assert session.stored_messages() == engine.messages == [
        user("2+3 is 5"), assistant(use("2", "add", a=5, b=1)), user([result("2", "6")]), assistant(text("six"))]


def test_an_engine_holding_messages_is_not_merged_with_a_stored_conversation(store):
    session = store.open()
    session.append([user("stored")])
    engine = tallwick.Engine(tools=False)
    engine.add("user", "held")
    with pytest.raises(ValueError, match="not merged"):
        tallwick.run(engine, scripted(["never"]), "more", session=session)
    assert engine.messages == [user("held")] and session.stored_messages() == [user("stored")]
    # Nothing stays held by the refused run.
    assert tallwick.run(tallwick.Engine(tools=False), scripted(["ok"]), "again", session=session) == "ok"


def test_an_engine_holding_messages_fills_an_empty_session(store):
    engine = tallwick.Engine(tools=False)
    engine.messages = [user("earlier"), assistant(text("reply"))]
    session = store.open()
    tallwick.run(engine, scripted(["sure"]), "more", session=session)
    assert session.stored_messages() == engine.messages == [
        user("earlier"), assistant(text("reply")), user("more"), assistant(text("sure"))]


def test_a_failing_run_leaves_what_the_engine_held_and_frees_the_session(store):
    engine = tallwick.Engine(tools=False)

    @engine.tool("stop", "Interrupts")
    def stop() -> str:
        raise KeyboardInterrupt

    session = store.open()
    with pytest.raises(KeyboardInterrupt):
        tallwick.run(engine, scripted([[use("1", "stop")]]), "go", session=session)
    assert session.stored_messages() == engine.messages == [user("go"), assistant(use("1", "stop"))]
    assert session.messages()[-1] == user([Interrupted("1")])

    def broken_model(messages, tools):
        raise ConnectionError("model service down")

    with pytest.raises(ConnectionError):
        tallwick.run(tallwick.Engine(tools=False), broken_model, "retry", session=session)
    # The prompt the model never answered is not left behind, so a retry does not send it twice.
    assert shape(session.stored_messages()) == [("user", "go"), ("assistant", ["1"]), ("user", ["1"])]


def test_run_rejects_a_session_of_the_wrong_type():
    with pytest.raises(TypeError, match="session"):
        tallwick.run(tallwick.Engine(tools=False), scripted(["x"]), "go", session="chat.db")


def drive(driver, engine, model, prompt, session):
    if driver == "run":
        return tallwick.run(engine, model, prompt, session=session)
    return asyncio.run(tallwick.arun(engine, model, prompt, session=session))


@pytest.mark.parametrize("max_turns, refused, error", [
    pytest.param(-1, [use("1", "add", a=1, b=2), use("1", "add", a=3, b=4)], ValueError, id="repeated id"),
    pytest.param(-1, [use("1", "add", a=1, b=2), {"type": "tool_use", "name": "add", "input": {}}], ValueError,
                 id="missing id"),
    pytest.param(-1, [{"type": "tool_use", "id": 7, "name": "add", "input": {}}], RuntimeError, id="id not text"),
    pytest.param(1, [use("1", "add", a=1, b=2)], ValueError, id="past the engine's turn limit"),
])
@pytest.mark.parametrize("driver", ["run", "arun"])
def test_a_response_the_engine_refuses_leaves_the_session_as_it_was(store, driver, max_turns, refused, error):
    engine = adding_engine(max_turns)
    session = store.open("chat")
    with pytest.raises(error):
        drive(driver, engine, scripted([[use("0", "add", a=2, b=3)], refused]), "go", session)
    kept = [user("go"), assistant(use("0", "add", a=2, b=3)), user([result("0", "5")])]
    assert session.stored_messages() == kept

    # Loaded again, the conversation is one a model accepts, and it goes on.
    later = scripted(["fine"])
    assert drive(driver, adding_engine(), later, "again", store.open("chat")) == "fine"
    assert later.calls[0] == kept + [user("again")]
    assert store.open("chat").stored_messages() == [*kept, user("again"), assistant(text("fine"))]


# ---------------------------------------------------------------- crashes

def start_child(scenario, store, session_id, marker, *extra, prefix=()):
    return subprocess.Popen([*prefix, sys.executable, str(CHILD), scenario, store.kind, store.location, session_id,
                             str(marker), *extra], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def wait_for(path, child, timeout=120):
    deadline = time.monotonic() + timeout
    while not os.path.exists(path):
        if child.poll() is not None:
            out, err = child.communicate()
            pytest.fail(f"the child ended early ({child.returncode}): {out}\n{err}")
        if time.monotonic() > deadline:
            child.kill()
            pytest.fail("the child never reached its waiting point")
        time.sleep(0.02)


def kill_leftover(pid_file):
    try:
        os.kill(int(Path(pid_file).read_text()), signal.SIGKILL)
    except (OSError, ValueError):
        pass


@pytest.mark.parametrize("scenario, stored, interrupted", [
    pytest.param("bash_sleep", [("user", "start"), ("assistant", ["t1"]), ("user", ["t1"]), ("assistant", ["t2"])],
                 "t2", id="while Bash runs"),
    pytest.param("between_calls", [("user", "start"), ("assistant", ["t1"]), ("user", ["t1"])], None,
                 id="inside a model call"),
    pytest.param("subagent_tool", [("user", "start"), ("assistant", ["t1"])], "t1",
                 id="while a subagent's tool runs"),
])
def test_a_killed_run_leaves_a_prefix_that_loads_repaired_and_resumes(store, tmp_path, scenario, stored, interrupted):
    child = start_child(scenario, store, "crash", tmp_path)
    try:
        wait_for(tmp_path / "ready", child)
        child.send_signal(signal.SIGKILL)
        child.communicate()
    finally:
        child.kill()
        kill_leftover(tmp_path / "pid")

    history = store.open("crash").stored_messages()
    assert shape(history) == stored
    if len(stored) > 2:
        assert history[2]["content"][0]["content"].strip() == "one"
    repaired = store.open("crash").messages()
    assert repaired == history + ([user([Interrupted(interrupted)])] if interrupted else [])

    model = scripted(["recovered"])
    answer = wait_until_free(store, "crash", lambda session: tallwick.run(
        tallwick.Engine(), model, "continue", session=session))
    assert answer == "recovered" and model.calls[0] == repaired + [user("continue")]
    assert store.open("crash").stored_messages() == [*repaired, user("continue"), assistant(text("recovered"))]


# ---------------------------------------------------------------- concurrent runs

def test_a_second_run_is_refused_while_another_process_holds_the_session(store, tmp_path):
    holder = start_child("hold", store, "shared", tmp_path)
    try:
        wait_for(tmp_path / "ready", holder)
        second = subprocess.run([sys.executable, str(CHILD), "quick", store.kind, store.location, "shared",
                                 str(tmp_path)], capture_output=True, text=True, timeout=120)
        assert second.returncode == BUSY_EXIT and "busy: " in second.stdout, second.stderr

        session = store.open("shared")
        with pytest.raises(SessionBusy):
            tallwick.run(tallwick.Engine(tools=False), scripted(["x"]), "mine", session=session)
        with pytest.raises(SessionBusy):
            session.append([user("sneaked in")])
        with pytest.raises(SessionBusy):
            session.clear()
        with pytest.raises(SessionBusy):
            store.delete("shared")
        (tmp_path / "go").touch()
        out, err = holder.communicate(timeout=120)
        assert holder.returncode == 0, err
    finally:
        holder.kill()

    assert shape(session.stored_messages()) == [("user", "hold"), ("assistant", ["t1"]), ("user", ["t1"]),
                                                ("assistant", ["finished"])]
    assert tallwick.run(tallwick.Engine(tools=False), scripted(["mine now"]), "mine", session=session) == "mine now"
    assert len(session.stored_messages()) == 6


def test_two_threads_cannot_run_one_session_at_once(store):
    entered, release = threading.Event(), threading.Event()
    engine = tallwick.Engine(tools=False)

    @engine.tool("block", "Waits to be released")
    def block() -> str:
        entered.set()
        release.wait(60)
        return "released"

    first = store.open("shared")
    answers = []
    thread = threading.Thread(target=lambda: answers.append(
        tallwick.run(engine, scripted([[use("1", "block")], "first done"]), "first", session=first)))
    thread.start()
    try:
        assert entered.wait(60)
        for session in (first, store.open("shared")):
            with pytest.raises(SessionBusy):
                tallwick.run(tallwick.Engine(tools=False), scripted(["x"]), "second", session=session)
    finally:
        release.set()
        thread.join(60)
    assert answers == ["first done"]
    assert store.open("shared").stored_messages() == engine.messages


APPENDER = """
import sys, tallwick
kind, location, tag = sys.argv[1:4]
cls = tallwick.SQLiteSession if kind == "sqlite" else tallwick.PostgresSession
with cls("shared", location) as session:
    for number in range(40):
        session.append([{"role": "user", "content": f"{tag}-{number}"}])
"""


def test_writers_in_two_processes_lose_and_duplicate_nothing(store):
    writers = [subprocess.Popen([sys.executable, "-c", APPENDER, store.kind, store.location, tag],
                                stderr=subprocess.PIPE, text=True) for tag in ("a", "b")]
    for writer in writers:
        assert writer.wait(timeout=300) == 0, writer.stderr.read()
    contents = [message["content"] for message in store.open("shared").stored_messages()]
    for tag in ("a", "b"):
        assert [c for c in contents if c.startswith(tag)] == [f"{tag}-{n}" for n in range(40)]
    assert len(contents) == 80


OPENER = """
import os, sys, tallwick
kind, location, gate = sys.argv[1], sys.argv[2], int(sys.argv[3])
cls = tallwick.SQLiteSession if kind == "sqlite" else tallwick.PostgresSession
print("ready", flush=True)
os.read(gate, 1)  # returns for every opener at once, when the test closes the other end
with cls("shared", location) as session:
    session.append([{"role": "user", "content": str(os.getpid())}])
"""


def fresh_location(store, number):
    """Where no store exists yet: a new file, or the database with the store's tables dropped."""
    if store.kind == "sqlite":
        return str(Path(store.location).with_name(f"round-{number}.db"))
    import psycopg
    with psycopg.connect(store.location, autocommit=True) as conn:
        conn.execute("DROP TABLE IF EXISTS tallwick_messages, tallwick_sessions, tallwick_meta")
    return store.location


def open_at_once(kind, location, count):
    """Starts `count` processes that open the store at `location` at the same moment; their outcomes."""
    gate, release = os.pipe()
    openers = []
    try:
        for _ in range(count):
            openers.append(subprocess.Popen([sys.executable, "-c", OPENER, kind, location, str(gate)],
                                            pass_fds=(gate,), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                            text=True))
        for opener in openers:
            opener.stdout.readline()  # "ready", or "" from one that failed to start
    finally:
        os.close(gate)
        os.close(release)
    try:
        return [(opener.pid, opener.wait(timeout=120), opener.stderr.read()) for opener in openers]
    finally:
        for opener in openers:
            opener.kill()
            opener.communicate()


def test_processes_creating_a_new_store_at_once_all_get_it(store):
    for number in range(20):
        location = fresh_location(store, number)
        outcomes = open_at_once(store.kind, location, 4)
        assert [code for _, code, _ in outcomes] == [0] * 4, f"round {number}: {outcomes}"
        with store.cls("shared", location) as session:
            stored = sorted(message["content"] for message in session.stored_messages())
        assert stored == sorted(str(pid) for pid, _, _ in outcomes)


def pid_namespaces_work():
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        return False
    probe = subprocess.run(["unshare", "--pid", "--fork", "--kill-child", "--mount-proc", "true"], capture_output=True)
    return probe.returncode == 0


@pytest.mark.skipif(not pid_namespaces_work(), reason="needs root and unshare to start a process in a PID namespace")
def test_a_holder_whose_process_cannot_be_seen_keeps_the_lease_only_while_it_renews(tmp_path):
    path = str(tmp_path / "sessions.db")
    store = Store("sqlite", path)
    holder = start_child("hold", store, "shared", tmp_path, "3",
                         prefix=["unshare", "--pid", "--fork", "--kill-child", "--mount-proc"])
    try:
        wait_for(tmp_path / "ready", holder)
        time.sleep(4.5)  # more than a lease period: only the heartbeat keeps it held
        with SQLiteSession("shared", path) as session, pytest.raises(SessionBusy, match="in use"):
            session.append([user("sneaked in")])
    finally:
        holder.kill()
        holder.communicate()
    try:
        answer = wait_until_free(store, "shared", lambda session: tallwick.run(
            tallwick.Engine(tools=False), scripted(["taken over"]), "mine", session=session))
        assert answer == "taken over"
    finally:
        store.close_all()


# ---------------------------------------------------------------- a full disk

@pytest.fixture
def tiny_disk(tmp_path):
    """A folder on a 1 MiB tmpfs of its own, unmounted afterwards."""
    yield from mounted_tiny_disk(tmp_path)


def lease_rows(path):
    with contextlib.closing(sqlite3.connect(f"file:{path}?mode=ro", uri=True)) as conn:
        return conn.execute("SELECT session_id FROM leases").fetchall()


def run_child_until_free(store, session_id, marker, timeout=60):
    deadline = time.monotonic() + timeout
    while True:
        child = subprocess.run([sys.executable, str(CHILD), "quick", store.kind, store.location, session_id,
                                str(marker)], capture_output=True, text=True, timeout=120)
        if child.returncode != BUSY_EXIT or time.monotonic() > deadline:
            return child
        time.sleep(0.2)


@pytest.mark.parametrize("taker", ["another process", "this process"])
def test_a_write_failing_on_a_full_disk_raises_its_own_error_and_the_lease_expires(tiny_disk, tmp_path, taker):
    path = str(tiny_disk / "sessions.db")
    store = Store("sqlite", path)
    session = store.open("chat", lease_seconds=3)
    engine = tallwick.Engine(tools=False)

    @engine.tool("fill", "Fills the disk")
    def fill() -> str:
        fill_up(tiny_disk)
        return "filled"

    try:
        with pytest.raises(SessionStoreError) as caught:
            tallwick.run(engine, scripted([[use("1", "fill")], "never stored"]), "go", session=session)
        assert "disk is full" in str(caught.value) and "lease" not in str(caught.value)
        # Giving the lease up failed too, so the row stays until its expiry frees it.
        assert lease_rows(path) == [("chat",)]
        (tiny_disk / "filler").unlink()

        if taker == "another process":
            child = run_child_until_free(store, "chat", tmp_path)
            assert child.returncode == 0 and child.stdout.strip() == '"quick answer"', child.stdout + child.stderr
        answer = wait_until_free(store, "chat", lambda again: tallwick.run(
            tallwick.Engine(tools=False), scripted(["mine"]), "mine", session=again))
        assert answer == "mine"
        assert tallwick.run(tallwick.Engine(tools=False), scripted(["same object"]), "again",
                            session=session) == "same object"
        assert shape(session.stored_messages())[:3] == [("user", "go"), ("assistant", ["1"]), ("user", ["1"])]
        assert lease_rows(path) == []
    finally:
        store.close_all()


# ---------------------------------------------------------------- stores that are not ours

def text_file(path):
    Path(path).write_text("these are notes, not a database\n" * 100)


def another_programs_database(path):
    with sqlite3.connect(path) as conn:
        conn.execute("CREATE TABLE messages (id INTEGER PRIMARY KEY, body TEXT)")
        conn.execute("INSERT INTO messages (body) VALUES ('theirs')")
    conn.close()


def newer_store(path):
    with SQLiteSession("s", path) as session:
        session.append([user("hi")])
    with sqlite3.connect(path) as conn:
        conn.execute("PRAGMA user_version = 99")
    conn.close()


def snapshot(folder):
    return {p.name: p.read_bytes() for p in sorted(Path(folder).iterdir()) if p.is_file()}


def empty_file(path):
    Path(path).write_bytes(b"")


@pytest.mark.parametrize("prepare, match", [
    (text_file, "not a tallwick session store"),
    (empty_file, "empty file that tallwick did not make"),
    (another_programs_database, "belongs to another program"),
    (newer_store, "newer tallwick"),
])
def test_sqlite_refuses_a_file_that_is_not_its_own_and_leaves_it_unchanged(tmp_path, prepare, match):
    path = tmp_path / "data.db"
    prepare(str(path))
    before = snapshot(tmp_path)
    for attempt in (lambda: SQLiteSession("s", path), lambda: SQLiteSession.list_sessions(path),
                    lambda: SQLiteSession.delete_session(path, "s")):
        with pytest.raises(SessionStoreError, match=match):
            attempt()
    assert snapshot(tmp_path) == before


@pytest.mark.parametrize("where, error, match", [
    ("missing/sessions.db", SessionStoreError, "does not exist"),
    (".", SessionStoreError, "is a folder"),
    ("", ValueError, "empty"),
])
def test_sqlite_refuses_a_path_it_cannot_use(tmp_path, monkeypatch, where, error, match):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error, match=match):
        SQLiteSession("s", where)
    with pytest.raises(TypeError):
        SQLiteSession("s", 42)
    assert list(tmp_path.iterdir()) == []


def test_sqlite_listing_and_deleting_never_create_the_file(tmp_path):
    path = tmp_path / "absent.db"
    assert SQLiteSession.list_sessions(path) == [] and SQLiteSession.delete_session(path, "s") is False
    assert not path.exists()


def postgres_layout(dsn):
    import psycopg
    from psycopg import sql
    with psycopg.connect(dsn) as conn:
        columns = conn.execute("SELECT table_name, column_name, data_type FROM information_schema.columns"
                               " WHERE table_schema = 'public' ORDER BY 1, 2").fetchall()
        tables = sorted({row[0] for row in columns})
        contents = {table: conn.execute(sql.SQL("SELECT * FROM {} ORDER BY 1").format(sql.Identifier(table))).fetchall()
                    for table in tables}
    return columns, contents


@pytest.mark.parametrize("prepare, match", [
    (["CREATE TABLE tallwick_messages (id int, note text)", "INSERT INTO tallwick_messages VALUES (1, 'theirs')"],
     "not a tallwick session store"),
    (["UPDATE tallwick_meta SET value = '99' WHERE key = 'schema_version'"], "newer tallwick"),
])
def test_postgres_refuses_tables_that_are_not_its_own_and_leaves_them_unchanged(postgres_database, prepare, match):
    import psycopg
    if prepare[0].startswith("UPDATE"):
        PostgresSession("s", postgres_database).close()
    with psycopg.connect(postgres_database, autocommit=True) as conn:
        for statement in prepare:
            conn.execute(statement)
    before = postgres_layout(postgres_database)
    for attempt in (lambda: PostgresSession("s", postgres_database),
                    lambda: PostgresSession.list_sessions(postgres_database),
                    lambda: PostgresSession.delete_session(postgres_database, "s")):
        with pytest.raises(SessionStoreError, match=match):
            attempt()
    assert postgres_layout(postgres_database) == before


@pytest.mark.parametrize("dsn", [
    f"postgresql://alice:{SECRET}@127.0.0.1:1/db?connect_timeout=10",
    f"host=127.0.0.1 port=1 user=alice password={SECRET} dbname=db connect_timeout=10",
    f"host=127.0.0.1 port=1 password={SECRET} not-a-pair",
    f"host=127.0.0.1 port=1 password='{SECRET} with space' dbname",
])
def test_a_dsn_password_never_shows_in_errors(dsn):
    require_psycopg()
    for attempt in (lambda: PostgresSession("s", dsn), lambda: PostgresSession.list_sessions(dsn),
                    lambda: PostgresSession.delete_session(dsn, "s")):
        with pytest.raises(SessionStoreError) as caught:
            attempt()
        shown = "".join(traceback.format_exception(caught.value))
        assert SECRET not in shown and "Pa55" not in shown, shown


def test_a_dsn_password_never_shows_in_a_session(postgres_database):
    session = PostgresSession("s", f"{postgres_database} password={SECRET}")
    session.append([user("hi")])
    session.close()
    with pytest.raises(SessionStoreError) as caught:
        session.messages()
    for shown in (repr(session), str(session.__dict__), "".join(traceback.format_exception(caught.value))):
        assert SECRET not in shown and "Pa55" not in shown, shown


def test_importing_tallwick_needs_no_postgres_driver():
    code = "import sys, tallwick; tallwick.SQLiteSession; print('psycopg' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"


# ---------------------------------------------------------------- what a store's failures say

def test_a_new_sqlite_store_appears_whole_and_leaves_nothing_else(tmp_path):
    path = tmp_path / "new.db"
    with SQLiteSession("s", path) as session:
        session.append([user("hi")])
    assert path.stat().st_size > 0
    assert sorted(p.name for p in tmp_path.iterdir() if not p.name.startswith("new.db")) == []
    assert SQLiteSession("s", path).messages() == [user("hi")]


@pytest.mark.parametrize("column, damaged", [
    ("body", 5),
    ("body", b"\xff\xfe not text"),
    ("body", "1,2"),
    ("body", "{},{}"),
    ("body", "[1]"),
    ("body", '"a text"'),
    ("pending", 7),
    ("pending", "[1, 2]"),
    ("version", "not a number"),
])
def test_a_damaged_sqlite_row_is_a_store_error(tmp_path, column, damaged):
    path = tmp_path / "sessions.db"
    with SQLiteSession("s", path) as session:
        session.save_state([user("hi")], {"calls": []}, appended=False, expected_version=0)
    with contextlib.closing(sqlite3.connect(path)) as conn, conn:
        table = "messages" if column == "body" else "sessions"
        conn.execute(f"UPDATE {table} SET {column} = ? WHERE session_id = 's'", (damaged,))
    with SQLiteSession("s", path) as session:
        with pytest.raises(SessionStoreError, match="session 's' holds"):
            state = session.stored_state()
            session.messages()
            session.stored_pending()
            session.stored_pending_text()
            raise AssertionError(f"read without complaint: {state}")


def waiting_backend(admin, database):
    """The pid of the connection to `database` that waits for a lock, once there is one."""
    for _ in range(500):
        row = admin.execute("SELECT pid FROM pg_stat_activity WHERE datname = %s AND wait_event_type = 'Lock'",
                            (database,)).fetchone()
        if row:
            return row[0]
        time.sleep(0.01)
    raise AssertionError("nobody waited for the lock")


@pytest.mark.parametrize("ending, match", [
    ("lock time-out", "stayed locked by another connection"),
    ("connection ended", "the connection failed"),
])
def test_postgres_open_while_the_tables_are_locked_says_so(postgres_database, postgres_server, ending, match):
    import psycopg
    from psycopg import sql
    PostgresSession("s", postgres_database).close()
    database = postgres_database.rsplit("dbname=", 1)[1]
    with psycopg.connect(postgres_server.dsn(), autocommit=True) as admin:
        if ending == "lock time-out":
            admin.execute(sql.SQL("ALTER DATABASE {} SET lock_timeout = '300ms'").format(sql.Identifier(database)))
        with psycopg.connect(postgres_database) as holder:
            holder.execute("LOCK TABLE tallwick_meta IN ACCESS EXCLUSIVE MODE")
            failures = []

            def open_store():
                try:
                    PostgresSession("s", postgres_database).close()
                except Exception as error:
                    failures.append(error)

            opener = threading.Thread(target=open_store)
            opener.start()
            pid = waiting_backend(admin, database)
            if ending == "connection ended":
                admin.execute("SELECT pg_terminate_backend(%s)", (pid,))
            opener.join(30)
            holder.rollback()
    assert len(failures) == 1 and type(failures[0]) is SessionStoreError, failures
    assert match in str(failures[0]) and "not a tallwick" not in str(failures[0])
