"""Keeps a session equal to an engine's conversation while a run drives the engine."""

from __future__ import annotations

import contextlib
import json
from typing import Any, Optional

from tallwick.sessions.base import Session
from tallwick.sessions.repair import repair_interrupted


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


class SessionSync:
    """The session side of a run, usable by any driver of the engine (sync or async).

    `with SessionSync(session, engine) as sync:` holds the session's lease and puts its
    messages into the engine; then `sync.response(content)` before each `engine.step`
    and `sync.commit()` whenever the engine may have new messages. Whatever the engine
    holds is written as appended rows while the stored messages remain its prefix, and
    as a replacement otherwise (after a compaction).
    """

    def __init__(self, session: Session, engine: Any) -> None:
        if not isinstance(session, Session):
            raise TypeError(f"session must be a tallwick session (SQLiteSession, PostgresSession), "
                            f"not {type(session).__name__}")
        self._session = session
        self._engine = engine
        self._committed: list = []
        self._held = contextlib.ExitStack()

    def __enter__(self) -> "SessionSync":
        with contextlib.ExitStack() as stack:
            stack.enter_context(self._session.lease())
            self._attach()
            self._held = stack.pop_all()
        return self

    def __exit__(self, kind, error, traceback) -> None:
        try:
            if error is None:
                self.commit()
            else:
                self._commit_after_failure(error)
        finally:
            self._held.close()

    def _attach(self) -> None:
        stored = self._session.stored_messages()
        held = self._engine.messages
        if held and stored:
            raise ValueError(f"the engine already holds {len(held)} messages and session "
                             f"{self._session.session_id!r} holds {len(stored)}; they are not merged: "
                             "run a fresh engine on the session, or clear one of them")
        if stored:
            self._engine.messages = repair_interrupted(stored)
        self._committed = stored
        self.commit()

    def response(self, content: Any) -> None:
        """Stores the model's response before the engine runs its tools, so a process that
        dies while they run leaves the calls in the history (to be loaded as interrupted)."""
        if self._engine.done:
            return
        predicted = predicted_response(content)
        if predicted is not None:
            self._write([*self._engine.messages, predicted])

    def commit(self) -> None:
        """Stores what the engine holds now."""
        self._write(self._engine.messages)

    def _write(self, current: list) -> None:
        known = len(self._committed)
        if current[:known] == self._committed:
            if len(current) > known:
                self._session.append(current[known:])
        else:
            self._session.replace(current)
        self._committed = current

    def _commit_after_failure(self, error: BaseException) -> None:
        # The run's own exception matters more than a store failure on the way out; the
        # store still holds a prefix of the conversation either way.
        try:
            self.commit()
        except Exception as store_error:
            error.add_note(f"the session could not be brought up to date: {store_error}")


class NoSessionSync:
    """Stands in for SessionSync when a run has no session: every call does nothing."""

    def __enter__(self) -> "NoSessionSync":
        return self

    def __exit__(self, kind, error, traceback) -> None:
        return None

    def response(self, content: Any) -> None:
        pass

    def commit(self) -> None:
        pass


def session_sync(session: Optional[Session], engine: Any):
    return NoSessionSync() if session is None else SessionSync(session, engine)
