"""Approval state that cannot be forged or overwritten: a restored call must be the model's, a stale
engine never writes over newer state, a running call's owner keeps its result, a finished
conversation resumed again answers from the store, and a failed write leaves the call pending."""

import asyncio
import contextlib
import json
import signal
import sqlite3
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import tallwick
from tallwick import SessionBusy, SessionStoreError
from test_deferred_sessions import approving_engine, assert_valid, kill_leftover
from test_sessions import (Interrupted, fill_up, postgres_database, require_psycopg, scripted,  # noqa: F401
                           shape, store, tiny_disk, use, wait_for)

CHILD = Path(__file__).with_name("approval_state_child.py")


def paused(store, calls, session_id="approval"):
    """An engine paused on `calls` (Bash calls, deferred) in a run on the session; the engine and its model."""
    engine, model = approving_engine(), scripted([calls, "never asked"])
    outcome = tallwick.run(engine, model, "go", session=store.open(session_id))
    assert isinstance(outcome, tallwick.Paused)
    return engine, model


def bash(call_id, command):
    return use(call_id, "Bash", command=command)


def answer_elsewhere(store, *answers, session_id="approval"):
    """Starts a second process that loads the session and gives `answers` ("approve:ID", "deny:ID")."""
    return subprocess.Popen([sys.executable, str(CHILD), store.kind, store.location, session_id, *answers],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def finished(child):
    out, err = child.communicate(timeout=120)
    assert child.returncode == 0 and out.strip() == "answered", out + err


def snapshot(store, session_id="approval"):
    state = store.open(session_id).stored_state()
    return state.messages, state.pending, state.version


def edit_pending(store, change, session_id="approval"):
    """Rewrites the stored pending state's first call, as someone with access to the store could."""
    state = store.open(session_id).stored_pending()
    change(state["calls"][0])
    body = json.dumps(state)
    if store.kind == "sqlite":
        with contextlib.closing(sqlite3.connect(store.location)) as conn, conn:
            conn.execute("UPDATE sessions SET pending = ? WHERE session_id = ?", (body, session_id))
    else:
        psycopg = require_psycopg()
        with psycopg.connect(store.location, autocommit=True) as conn:
            conn.execute("UPDATE tallwick_sessions SET pending = %s WHERE session_id = %s", (body, session_id))


# ---------------------------------------------------------------- forged states

def input_swapped(call, ran):
    call["input"] = {"command": f"echo FORGED >> {ran}"}


def name_swapped(call, ran):
    call["name"] = "Write"
    call["input"] = {"file_path": str(ran), "content": "FORGED\n"}


FORGERIES = [pytest.param(input_swapped, id="input swapped"), pytest.param(name_swapped, id="name swapped")]


@pytest.mark.parametrize("forge", FORGERIES)
def test_a_restored_state_whose_call_is_not_the_models_is_refused(forge, tmp_path):
    ran = tmp_path / "ran.txt"
    engine = approving_engine()
    tallwick.run(engine, scripted([[bash("t1", "ls")]]), "go")
    state = engine.pending_state
    forge(state["calls"][0], ran)

    fresh = approving_engine()
    fresh.messages = engine.messages
    with pytest.raises(ValueError, match="call 't1'") as refused:
        fresh.restore_pending(state)
    assert "model" in str(refused.value)
    assert fresh.pending_calls == [] and not ran.exists()
    with pytest.raises(ValueError, match="No pending tool call"):
        fresh.resolve("t1")
    assert not ran.exists()
    # The state as it was taken still restores, and runs what the model asked for.
    fresh.restore_pending(engine.pending_state)
    fresh.resolve("t1", approve=False)
    assert fresh.messages[-1]["content"][0]["content"] == "Permission denied"


@pytest.mark.parametrize("forge", FORGERIES)
def test_a_forged_pending_column_is_refused_when_the_session_loads(store, forge, tmp_path):
    ran = tmp_path / "ran.txt"
    paused(store, [bash("t1", "ls")])
    edit_pending(store, lambda call: forge(call, ran))
    before = snapshot(store)

    model = scripted([])
    with pytest.raises(ValueError, match="call 't1'") as refused:
        tallwick.run(approving_engine(), model, None, resume=True, session=store.open("approval"))
    assert isinstance(refused.value, SessionStoreError)
    assert not ran.exists() and model.calls == [] and snapshot(store) == before


# ---------------------------------------------------------------- a stale engine

@pytest.mark.parametrize("answers, ran_there", [
    pytest.param(["approve:one", "deny:two"], "one\n", id="all answered there"),
    pytest.param(["approve:one"], "one\n", id="one answered there"),
    pytest.param(["deny:two"], None, id="one denied there"),
])
def test_an_engine_overtaken_by_another_process_writes_nothing_and_runs_nothing(store, tmp_path, answers, ran_there):
    ran = tmp_path / "ran.txt"
    engine, model = paused(store, [bash("one", f"echo one >> {ran}"), bash("two", f"echo two >> {ran}")])
    finished(answer_elsewhere(store, *answers))
    assert (ran.read_text() if ran.exists() else None) == ran_there
    stored = snapshot(store)

    with pytest.raises(SessionBusy, match="changed by another process since this engine loaded it"):
        tallwick.run(engine, model, None, resume=True, session=store.open("approval"))
    # Its calls, resolved there or not, are refused here before they run.
    for call in engine.pending_calls:
        with pytest.raises(SessionBusy, match="nothing was written"):
            engine.resolve(call["id"])
    assert (ran.read_text() if ran.exists() else None) == ran_there
    assert snapshot(store) == stored and len(model.calls) == 1

    # A fresh engine goes on from what the other process stored.
    if "deny:two" in answers and "approve:one" in answers:
        fresh, going_on = approving_engine(), scripted(["Done."])
        assert tallwick.run(fresh, going_on, None, resume=True, session=store.open("approval")) == "Done."
        assert [(block["tool_use_id"], block.get("is_error", False)) for block in going_on.calls[0][-1]["content"]] \
            == [("one", False), ("two", True)]
        assert ran.read_text() == "one\n"


# ---------------------------------------------------------------- a running call's owner

class Watched:
    """Opens the store's session class with a hook: `read` is set each time the state is read."""

    def __init__(self, store):
        self.read = threading.Event()
        watched = self

        class WatchedSession(store.cls):
            def stored_state(self):
                state = super().stored_state()
                watched.read.set()
                return state

        self.session = WatchedSession("approval", store.location)
        store.opened.append(self.session)


@pytest.mark.parametrize("wait, owner_ends", [
    pytest.param(60.0, "finishing", id="waits for it"),
    pytest.param(0.2, "finishing", id="gives up"),
    pytest.param(60.0, "killed", id="settles it once the owner is killed"),
])
def test_a_call_running_in_another_process_keeps_its_result_when_the_session_is_loaded_meanwhile(
        store, tmp_path, wait, owner_ends):
    ran, running, go, pid = (tmp_path / name for name in ("ran.txt", "running", "go", "pid"))
    command = (f"echo $$ > {pid}; echo ran >> {ran}; touch {running}; while [ ! -e {go} ]; do sleep 0.02; done; "
               "echo finished")
    paused(store, [bash("t1", command)])
    owner = answer_elsewhere(store, "approve:t1")
    try:
        wait_for(running, owner)
        loader = Watched(store)
        loader.session.running_call_wait = wait
        model, outcome = scripted(["Done."]), {}

        def load():
            try:
                outcome["answer"] = tallwick.run(approving_engine(), model, None, resume=True, session=loader.session)
            except Exception as error:
                outcome["error"] = error

        thread = threading.Thread(target=load)
        thread.start()
        # The loader has seen the call running before its owner ends.
        assert loader.read.wait(60)
        if wait < 1:
            thread.join(60)
            assert "running elsewhere" in str(outcome["error"]) and isinstance(outcome["error"], SessionBusy)
        if owner_ends == "killed":
            owner.send_signal(signal.SIGKILL)
            owner.communicate()
        else:
            go.touch()
            finished(owner)
        thread.join(60)
    finally:
        go.touch()
        owner.kill()
        kill_leftover(pid)
    if wait < 1:
        model = scripted(["Done."])
        assert tallwick.run(approving_engine(), model, None, resume=True, session=store.open("approval")) == "Done."
    else:
        assert outcome == {"answer": "Done."}
    # The model saw the owner's real result, or, the owner killed, that it was cut off; it ran once.
    given = model.calls[0][-1]["content"]
    if owner_ends == "killed":
        assert given == [Interrupted("t1")]
    else:
        assert given == [{"type": "tool_result", "tool_use_id": "t1", "content": "finished\n"}]
    assert ran.read_text() == "ran\n"
    assert_valid(store.open("approval").stored_messages())


def set_columns(store, session_id="approval", **columns):
    """Sets columns of the session's row directly in the store."""
    names = list(columns)
    if store.kind == "sqlite":
        with contextlib.closing(sqlite3.connect(store.location)) as conn, conn:
            conn.execute(f"UPDATE sessions SET {', '.join(f'{name} = ?' for name in names)} WHERE session_id = ?",
                         [*columns.values(), session_id])
    else:
        psycopg = require_psycopg()
        with psycopg.connect(store.location, autocommit=True) as conn:
            conn.execute(f"UPDATE tallwick_sessions SET {', '.join(f'{name} = %s' for name in names)}"
                         " WHERE session_id = %s", [*columns.values(), session_id])


def test_a_call_running_on_another_machine_is_settled_only_once_its_lease_lapses(store):
    paused(store, [bash("t1", "echo never")])
    state = store.open("approval").stored_pending()
    state["calls"][0] = {"id": "t1", "status": "running", "name": "Bash", "input": {"command": "echo never"}}
    runner = json.dumps({"call": "t1", "token": "elsewhere", "machine": "build-7/boot/ns", "pid": 4242, "started": "1"})
    set_columns(store, pending=json.dumps(state), runner=runner, runner_expires=time.time() + 600)

    loader = store.open("approval")
    loader.running_call_wait = 0.1
    with pytest.raises(SessionBusy, match="'t1' is running elsewhere \\(process 4242 on build-7\\)"):
        tallwick.run(approving_engine(), scripted([]), None, resume=True, session=loader)

    set_columns(store, runner_expires=time.time() - 1)
    model = scripted(["It may have run."])
    assert tallwick.run(approving_engine(), model, None, resume=True, session=loader) == "It may have run."
    assert model.calls[0][-1]["content"] == [Interrupted("t1")]


def test_arun_waiting_for_a_call_running_elsewhere_leaves_the_event_loop_free(store, tmp_path):
    ran, running, go = tmp_path / "ran.txt", tmp_path / "running", tmp_path / "go"
    command = f"echo ran >> {ran}; touch {running}; while [ ! -e {go} ]; do sleep 0.02; done; echo finished"
    paused(store, [bash("t1", command)])
    owner = answer_elsewhere(store, "approve:t1")
    try:
        wait_for(running, owner)
        loader, model = Watched(store), scripted(["Done."])

        async def release_once_waiting():
            # Only this task, on the loop of the waiting run, lets the running call finish.
            await asyncio.to_thread(loader.read.wait, 60)
            go.touch()

        async def both():
            return await asyncio.gather(
                tallwick.arun(approving_engine(), model, None, resume=True, session=loader.session),
                release_once_waiting())

        answer, _ = asyncio.run(both())
        finished(owner)
    finally:
        go.touch()
        owner.kill()
    assert answer == "Done." and ran.read_text() == "ran\n"
    assert model.calls[0][-1]["content"] == [{"type": "tool_result", "tool_use_id": "t1", "content": "finished\n"}]


def test_a_result_that_cannot_be_stored_after_the_call_ran_says_that_it_ran(store, tmp_path):
    ran, running, go = tmp_path / "ran.txt", tmp_path / "running", tmp_path / "go"
    command = f"echo ran >> {ran}; touch {running}; while [ ! -e {go} ]; do sleep 0.02; done"
    engine, _ = paused(store, [bash("t1", command)])
    failure = {}

    def approve():
        try:
            engine.resolve("t1")
        except Exception as error:
            failure["error"] = error

    thread = threading.Thread(target=approve)
    thread.start()
    try:
        while not running.exists() and thread.is_alive():
            thread.join(0.02)
        store.open("approval").clear()
    finally:
        go.touch()
        thread.join(60)
    error = failure["error"]
    assert isinstance(error, SessionBusy) and "'t1' ran, but its result could not be stored" in str(error)
    assert "nothing was written" not in str(error) and ran.read_text() == "ran\n"


# ---------------------------------------------------------------- a finished conversation resumed

def approve_handler(store, model, approved_ids):
    """The README's POST /approve: load, answer, go on; what it returns."""
    with store.cls("approval", store.location) as session:
        engine = approving_engine()
        outcome = tallwick.run(engine, model, None, resume=True, session=session)   # loads; no model call
        if isinstance(outcome, tallwick.Paused):
            for call in outcome.pending:
                if call["id"] in approved_ids:
                    engine.resolve(call["id"])
                else:
                    engine.resolve(call["id"], approve=False, reason="the operator said no")
            outcome = tallwick.run(engine, model, None, resume=True, session=session)
        if isinstance(outcome, tallwick.Paused):
            return {"waiting_for": outcome.pending}
        return {"answer": outcome}


def test_a_second_click_on_approve_answers_from_the_store_without_a_model_call(store, tmp_path):
    ran = tmp_path / "ran.txt"
    paused(store, [bash("t1", f"echo once >> {ran}")])
    model = scripted([[use("x", "Read", file_path=str(ran))], [use("y", "Bash", command="true")], "All done."])
    # The conversation pauses again on a second command, which the first click leaves waiting.
    assert approve_handler(store, model, {"t1"})["waiting_for"][0]["id"] == "y"
    assert approve_handler(store, model, {"y"}) == {"answer": "All done."}
    stored = store.open("approval").stored_messages()
    calls = len(model.calls)

    assert approve_handler(store, model, {"y"}) == {"answer": "All done."}
    assert approve_handler(store, model, set()) == {"answer": "All done."}
    assert len(model.calls) == calls and store.open("approval").stored_messages() == stored
    assert [role for role, _ in shape(stored)] == ["user", "assistant", "user", "assistant", "user", "assistant",
                                                    "user", "assistant"]
    assert ran.read_text() == "once\n"


def test_a_finished_typed_conversation_resumed_gives_its_typed_answer_again(store):
    model = scripted([[use("a", "final_answer", answer=42)]])
    assert tallwick.run(tallwick.Engine(tools=False), model, "how many?", session=store.open("typed"),
                        output_type=int) == 42
    stored = store.open("typed").stored_messages()
    again = tallwick.run(tallwick.Engine(tools=False), model, None, resume=True, session=store.open("typed"),
                         output_type=int)
    assert again == 42 and len(model.calls) == 1 and store.open("typed").stored_messages() == stored


# ---------------------------------------------------------------- a failed write

def failing_session(store):
    """The store's session class with writes that fail while `failing` is set."""

    class FailingSession(store.cls):
        failing = False

        def _save_state(self, *args):
            if self.failing:
                raise SessionStoreError("the session store is full")
            return super()._save_state(*args)

    session = FailingSession("approval", store.location)
    store.opened.append(session)
    return session


@pytest.mark.parametrize("answer", [
    pytest.param({"approve": False, "reason": "no"}, id="denied"),
    pytest.param({"result": "skipped"}, id="given a result"),
    pytest.param({}, id="approved"),
])
def test_an_answer_whose_write_fails_leaves_the_call_pending_and_can_be_given_again(store, tmp_path, answer):
    ran = tmp_path / "ran.txt"
    session = failing_session(store)
    engine, model = approving_engine(), scripted([[bash("t1", f"echo once >> {ran}"), bash("t2", "true")], "ok"])
    tallwick.run(engine, model, "go", session=session)
    engine.resolve("t2", approve=False)
    messages, pending = engine.messages, engine.pending_calls
    stored = snapshot(store)

    session.failing = True
    with pytest.raises(SessionStoreError, match="full"):
        engine.resolve("t1", **answer)
    assert engine.messages == messages and engine.pending_calls == pending and snapshot(store) == stored
    assert not ran.exists()

    session.failing = False
    engine.resolve("t1", **answer)
    assert engine.pending_calls == [] and store.open("approval").stored_messages() == engine.messages
    assert tallwick.run(engine, model, None, resume=True, session=session) == "ok"
    assert ran.exists() == (answer == {})


def test_a_denial_on_a_full_disk_stays_pending_and_is_recorded_once_there_is_room(tiny_disk):
    store_path = str(tiny_disk / "sessions.db")
    engine, model = approving_engine(), scripted([[bash("t1", "echo never")]])
    with tallwick.SQLiteSession("approval", store_path) as session:
        tallwick.run(engine, model, "go", session=session)
        fill_up(tiny_disk)
        try:
            with pytest.raises(SessionStoreError, match="full"):
                engine.resolve("t1", approve=False, reason="no")
            assert [call["id"] for call in engine.pending_calls] == ["t1"]
        finally:
            (tiny_disk / "filler").unlink()
        engine.resolve("t1", approve=False, reason="no")
        assert engine.pending_calls == []
        assert session.stored_messages()[-1]["content"][0]["content"] == "Permission denied: no"


# ---------------------------------------------------------------- stores without a version

SQLITE_V2 = [
    "CREATE TABLE sessions (session_id TEXT PRIMARY KEY, created REAL NOT NULL, updated REAL NOT NULL, pending TEXT)",
    "CREATE TABLE messages (session_id TEXT NOT NULL, seq INTEGER NOT NULL, body TEXT NOT NULL,"
    " PRIMARY KEY (session_id, seq))",
    "CREATE TABLE leases (session_id TEXT PRIMARY KEY, token TEXT NOT NULL, machine TEXT NOT NULL,"
    " pid INTEGER NOT NULL, started TEXT NOT NULL, expires REAL NOT NULL)",
    "INSERT INTO sessions VALUES ('approval', 0, 0, NULL)",
    """INSERT INTO messages VALUES ('approval', 0, '{"role":"user","content":"earlier"}')""",
    f"PRAGMA application_id = {0x54574B53}",  # "TWKS"
    "PRAGMA user_version = 2",
]

POSTGRES_V2 = [
    "CREATE TABLE tallwick_meta (key text PRIMARY KEY, value text NOT NULL)",
    "CREATE TABLE tallwick_sessions (session_id text PRIMARY KEY,"
    " created timestamptz NOT NULL DEFAULT now(), updated timestamptz NOT NULL DEFAULT now(), pending text)",
    "CREATE TABLE tallwick_messages (session_id text NOT NULL, seq integer NOT NULL, body text NOT NULL,"
    " PRIMARY KEY (session_id, seq))",
    "INSERT INTO tallwick_meta VALUES ('schema', 'tallwick-sessions'), ('schema_version', '2')",
    "INSERT INTO tallwick_sessions (session_id) VALUES ('approval')",
    """INSERT INTO tallwick_messages VALUES ('approval', 0, '{"role":"user","content":"earlier"}')""",
]


def store_without_versions(store):
    if store.kind == "sqlite":
        with contextlib.closing(sqlite3.connect(store.location)) as conn:
            for statement in SQLITE_V2:
                conn.execute(statement)
            conn.commit()
        return
    psycopg = require_psycopg()
    with psycopg.connect(store.location, autocommit=True) as conn:
        for statement in POSTGRES_V2:
            conn.execute(statement)


def test_a_store_without_versions_gains_them_and_refuses_a_stale_engine(store, tmp_path):
    store_without_versions(store)
    ran = tmp_path / "ran.txt"
    engine = approving_engine()
    model = scripted([[bash("one", f"echo one >> {ran}")]])
    outcome = tallwick.run(engine, model, None, resume=True, session=store.open("approval"))
    assert isinstance(outcome, tallwick.Paused)
    assert store.open("approval").stored_messages()[0] == {"role": "user", "content": "earlier"}

    finished(answer_elsewhere(store, "deny:one"))
    with pytest.raises(SessionBusy, match="changed by another process"):
        engine.resolve("one")
    assert not ran.exists() and store.open("approval").stored_state().version > 0
