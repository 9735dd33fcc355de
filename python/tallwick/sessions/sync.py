"""Keeps a session equal to an engine's conversation while a run drives the engine."""

from __future__ import annotations

import contextlib
import json
import time
import weakref
from typing import Any, Iterator, Optional

from tallwick.sessions.base import Session, StoredState, decode_pending, encode_pending
from tallwick.sessions.errors import PendingStateRefused, SessionBusy, SessionChanged, SessionError
from tallwick.sessions.heartbeat import Heartbeat
from tallwick.sessions.repair import repair_interrupted, settle_pending
from tallwick.sessions.runner import Runner

# Where each engine's conversation was last loaded from or written to, and the store's version
# then: a run resumed on an engine kept in memory must not write its older state over what
# another process stored since.
_known_versions: "weakref.WeakKeyDictionary[Any, tuple[str, str, int]]" = weakref.WeakKeyDictionary()

# The first pause while waiting for a call running elsewhere; the pauses double up to the last.
WAIT_PAUSES = (0.02, 0.25)


def predicted_response(content: Any) -> Optional[dict]:
    """The assistant message `engine.step(content)` starts with, or None when the content
    is not plain JSON (it is then committed once the step has returned)."""
    if isinstance(content, list):
        blocks = content
    elif isinstance(content, str):
        blocks = [{"type": "text", "text": content}]
    elif isinstance(content, dict):
        blocks = [content]
    else:
        blocks = [{"type": "text", "text": ""}]
    try:
        # Through JSON and back, so tuples become lists as they do in the engine.
        return {"role": "assistant", "content": json.loads(json.dumps(blocks))}
    except (TypeError, ValueError):
        return None


def accepted_by(engine: Any, response: dict) -> bool:
    """Whether `engine.step` takes this response (as predicted_response gives it) and runs
    its tools, rather than refusing it: every tool_use block has a text id, no id is
    repeated, and the engine's turn limit leaves room for one more step with tools."""
    ids = [block.get("id") for block in response["content"]
           if isinstance(block, dict) and block.get("type") == "tool_use"]
    if not all(isinstance(call_id, str) for call_id in ids) or len(set(ids)) != len(ids):
        return False
    return not ids or engine.max_turns <= 0 or engine.turn_count < engine.max_turns


class SessionSync:
    """The session side of a run, usable by any driver of the engine (sync or async).

    `with SessionSync(session, engine) as sync:` holds the session's lease and puts its
    messages into the engine; then `with sync.stepping(content): engine.step(content)`
    for each response, and `sync.commit()` whenever the engine may have new messages.
    Whatever the engine holds is written as appended rows while the stored messages
    remain its prefix, and as a replacement otherwise (after a compaction). A response
    the engine refuses is never stored.

    Tool calls waiting for approval are stored with the messages, in the same transaction.
    A run that ends with calls pending leaves the engine writing to the session as they
    are resolved (its journal): each approved call is stored as running before it runs and
    with its result after, each write only while the stored state is still the one this
    engine knows. So an approved call runs at most once, in whichever process answers it
    first; a process that stops while one runs leaves it cut off (an error result saying
    it may or may not have taken effect), never pending again. The call stored as running
    names its owner, who renews a lease on it while it runs: another process loading the
    session meanwhile waits for its result rather than settling it as cut off.

    Every write is made only while the store's version is still the one this engine loaded
    or last wrote; a run resumed on an engine that another process overtook meanwhile is
    refused with SessionBusy before it writes anything.
    """

    def __init__(self, session: Session, engine: Any, resume: bool = False) -> None:
        if not isinstance(session, Session):
            raise TypeError(f"session must be a tallwick session (SQLiteSession, PostgresSession), "
                            f"not {type(session).__name__}")
        self._session = session
        self._engine = engine
        self._committed: list = []
        self._held = contextlib.ExitStack()
        # Where the engine holds a response it refused: kept out of every later write.
        self._refused_at: Optional[int] = None
        self._resume = resume
        # The pending state as the store holds it, as last read or written here.
        self._pending_body: Optional[str] = None
        # The store's version as last read or written here; every write expects it.
        self._version = 0
        # The approved call this process runs now (stored as running), and its lease's renewal.
        self._running: Optional[Runner] = None
        self._renewal: Optional[Heartbeat] = None

    @property
    def session_id(self) -> Optional[str]:
        """The session's id, which traces give as the conversation's."""
        return self._session.session_id

    def __enter__(self) -> "SessionSync":
        with contextlib.ExitStack() as stack:
            stack.enter_context(self._session.lease())
            self._attach()
            self._held = stack.pop_all()
        return self

    def __exit__(self, kind, error, traceback) -> None:
        # The lease is told of the run's failure, or of the final write's, so that a
        # failing release never hides it.
        try:
            if error is None:
                self.commit()
            else:
                self._commit_after_failure(error)
            self._engine._set_pending_journal(self._record if self._engine.pending_calls else None)
        except BaseException as store_error:
            self._held.__exit__(type(store_error), store_error, store_error.__traceback__)
            raise
        self._held.__exit__(kind, error, traceback)

    def _attach(self) -> None:
        found = self._session.stored_state()
        held = self._engine.messages
        if held:
            self._refuse_if_overtaken(found.version)
        found = self._after_running_calls(found)
        stored = found.messages
        # Resumed, or the engine's next turn on the session it was run with (its version checked above).
        going_on = (self._resume or self._run_here_before()) and held[:len(stored)] == stored
        if held and stored and not going_on:
            raise ValueError(f"the engine already holds {len(held)} messages and session "
                             f"{self._session.session_id!r} holds {len(stored)}; they are not merged: "
                             "run a fresh engine on the session, or clear one of them")
        if stored and not held:
            self._load(stored, found.pending)
        self._committed = stored
        self._pending_body = found.pending
        self._now_at(found.version)
        # Only now: a run refused above leaves an engine paused earlier recording its answers
        # where it did (and refused there too, when the session has moved on).
        self._engine._set_pending_journal(None)
        self.commit()

    def _where(self) -> tuple[str, str]:
        return self._session._store_identity(), self._session.session_id

    def _now_at(self, version: int) -> None:
        self._version = version
        _known_versions[self._engine] = (*self._where(), version)

    def _run_here_before(self) -> bool:
        """Whether this engine was loaded from, or wrote, this session."""
        known = _known_versions.get(self._engine)
        return known is not None and known[:2] == self._where()

    def _refuse_if_overtaken(self, version: int) -> None:
        """SessionBusy when this engine was loaded from (or wrote) this session and the store has
        been written since: its state is older than the stored one."""
        known = _known_versions.get(self._engine)
        if known is not None and known[:2] == self._where() and known[2] != version:
            raise SessionChanged(f"session {self._session.session_id!r} was changed by another process since this "
                              "engine loaded it (its calls resolved or denied there, or the conversation gone on); "
                              "nothing was written: load the session into a fresh engine to go on from what is "
                              "stored")

    def _after_running_calls(self, found: StoredState) -> StoredState:
        """The stored state once no approved call of it runs in a live process any more: waits up
        to the session's running_call_wait for the owner to store its result, then SessionBusy."""
        deadline = time.monotonic() + self._session.running_call_wait
        pause = WAIT_PAUSES[0]
        while (runner := self._running_elsewhere(found)) is not None:
            if time.monotonic() >= deadline:
                raise SessionBusy(f"session {self._session.session_id!r}: the approved tool call {runner.call_id!r} is "
                                  f"running elsewhere ({runner.describe()}); its result is stored when it finishes: "
                                  "try again then (nothing was written)")
            time.sleep(pause)
            pause = min(pause * 2, WAIT_PAUSES[1])
            found = self._session.stored_state()
        return found

    def _running_elsewhere(self, found: StoredState) -> Optional[Runner]:
        """The owner of the call stored as running, while it still holds its lease."""
        running = _running_ids(decode_pending(found.pending, self._session.session_id))
        runner = found.runner
        if runner is not None and runner.call_id in running and runner.alive(found.runner_expires):
            return runner
        return None

    def _load(self, stored: list, pending_body: Optional[str]) -> None:
        """Puts the stored conversation into the engine, with the calls it waits on."""
        messages, state = settle_pending(stored, decode_pending(pending_body, self._session.session_id))
        self._engine.messages = messages if state is not None else repair_interrupted(messages)
        if state is None:
            return
        try:
            self._engine.restore_pending(state)
        except ValueError as error:
            raise PendingStateRefused(f"session {self._session.session_id!r}: its pending tool calls cannot be "
                                      f"loaded: {error}") from None

    @contextlib.contextmanager
    def stepping(self, content: Any) -> Iterator[None]:
        """Around `engine.step(content)`: the response is stored before its tools run, and
        what the step added once it returns. A response the engine refuses (repeated or
        missing tool_use ids, the turn limit) leaves the session as it was: stored, it
        would load with two results for one id, or results for calls that never ran."""
        at = len(self._engine.messages)
        accepted = self.response(content)
        try:
            yield
        except Exception:
            # A tool's failure never leaves a step: a step that fails on a response
            # foreseen as refused was refused before any tool ran (the engine still
            # holds the response).
            if not accepted and len(self._engine.messages) > at:
                self._refused_at = at
            raise
        self.commit()

    def response(self, content: Any) -> bool:
        """Stores the model's response before the engine runs its tools, so a process that
        dies while they run leaves the calls in the history (to be loaded as interrupted).
        False, storing nothing, when the engine will refuse it."""
        if self._engine.done:
            return False
        predicted = predicted_response(content)
        if predicted is None:
            return True  # stored once the step has returned
        if not accepted_by(self._engine, predicted):
            return False
        self._write([*self._engine.messages, predicted])
        return True

    def commit(self) -> None:
        """Stores what the engine holds now (but never a response it refused)."""
        self._record(self._engine.messages, self._engine.pending_state)

    def _record(self, messages: list, pending: Optional[dict]) -> None:
        """Stores these messages and pending state; the engine's journal while calls are resolved."""
        if self._refused_at is not None:
            del messages[self._refused_at:self._refused_at + 1]
        self._write(messages, pending)

    def _write(self, current: list, pending: Optional[dict] = None) -> None:
        known = len(self._committed)
        appended = current[:known] == self._committed
        body = encode_pending(pending)
        if appended and len(current) == known and body == self._pending_body and self._running is None:
            return
        runner = _runner_for(pending)
        finished = self._end_running()
        try:
            version = self._session.save_state(current[known:] if appended else current, pending, appended=appended,
                                               expected_version=self._version, runner=runner,
                                               finishing=finished is not None)
        except SessionError as error:
            if finished is None:
                raise
            raise _unstored_result(error, finished, self._session.session_id) from None
        self._pending_body = body
        self._committed = current
        self._now_at(version)
        if runner is not None:
            self._start_running(runner)

    def _start_running(self, runner: Runner) -> None:
        """Keeps renewing the lease on the call this process is about to run."""
        self._running = runner
        self._renewal = Heartbeat(lambda: self._session.renew_runner(runner), self._session._lease_seconds / 3,
                                  f"tallwick running call {runner.call_id!r}").start()

    def _end_running(self) -> Optional[Runner]:
        """The call this process ran (its lease no longer renewed), or None."""
        runner, self._running = self._running, None
        if self._renewal is not None:
            self._renewal.stop()
            self._renewal = None
        return runner

    def _commit_after_failure(self, error: BaseException) -> None:
        # The run's own exception matters more than a store failure on the way out; the
        # store still holds a prefix of the conversation either way.
        try:
            self.commit()
        except Exception as store_error:
            error.add_note(f"the session could not be brought up to date: {store_error}")


def _running_ids(state: Any) -> list[str]:
    """The ids of the calls a pending state marks running, also in the states of delegated runs it holds."""
    calls = state.get("calls") if isinstance(state, dict) else None
    found = []
    for call in calls if isinstance(calls, list) else []:
        if isinstance(call, dict):
            if call.get("status") == "running":
                found.append(str(call.get("id")))
            found.extend(_running_ids(call.get("pending")))
    return found


def _runner_for(pending: Optional[dict]) -> Optional[Runner]:
    """This process as the owner of the call `pending` marks running (it is about to run it), or None."""
    running = _running_ids(pending)
    return Runner.this_process(running[0]) if running else None


def _unstored_result(error: SessionError, finished: Runner, session_id: str) -> SessionError:
    """The failure to store an approved call's result, which says that the call did run."""
    why = ("the session was changed by another process while it ran (the call's lease lapsed and it was settled "
           "as interrupted there, or the session was cleared)" if isinstance(error, SessionChanged) else str(error))
    return type(error)(f"session {session_id!r}: the approved tool call {finished.call_id!r} ran, but its result "
                       f"could not be stored: {why}")


class NoSessionSync:
    """Stands in for SessionSync when a run has no session: every call does nothing."""

    session_id: Optional[str] = None

    def __enter__(self) -> "NoSessionSync":
        return self

    def __exit__(self, kind, error, traceback) -> None:
        return None

    def stepping(self, content: Any) -> contextlib.nullcontext:
        return contextlib.nullcontext()

    def response(self, content: Any) -> bool:
        return True

    def commit(self) -> None:
        pass


def session_sync(session: Optional[Session], engine: Any, resume: bool = False):
    return NoSessionSync() if session is None else SessionSync(session, engine, resume)
