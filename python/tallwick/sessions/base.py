"""What every session store offers: checked ids, messages as JSON text rows, repair on load, a lease."""

from __future__ import annotations

import contextlib
import json
import threading
import time
from typing import Any, Iterable, Iterator, NamedTuple, Optional

from tallwick.sessions.errors import SessionBusy, SessionChanged, SessionStoreError
from tallwick.sessions.holder import LEASE_SECONDS
from tallwick.sessions.repair import repair_interrupted
from tallwick.sessions.runner import Runner


def check_session_id(session_id: Any) -> str:
    if not isinstance(session_id, str):
        raise TypeError(f"session_id must be a str, not {type(session_id).__name__}")
    if not session_id:
        raise ValueError("session_id must not be empty")
    if "\x00" in session_id:
        raise ValueError("session_id must not contain NUL characters")
    return session_id


def encode_messages(messages: Iterable) -> list[str]:
    """Each message as one JSON text; all are checked before anything is written."""
    if isinstance(messages, (str, bytes, dict)) or not isinstance(messages, Iterable):
        raise TypeError(f"messages must be a list of message dicts, not {type(messages).__name__}")
    bodies = []
    for position, message in enumerate(messages):
        if not isinstance(message, dict):
            raise TypeError(f"message {position} must be a dict, not {type(message).__name__}")
        try:
            bodies.append(json.dumps(message, separators=(",", ":")))
        except (TypeError, ValueError) as error:
            raise TypeError(f"message {position} cannot be stored as JSON: {error}") from None
    return bodies


def decode_messages(bodies: list, session_id: str) -> list:
    # One parse of the joined rows costs about what parsing one history file does;
    # parsing row by row would pay the decoder's set-up ten thousand times.
    if not all(isinstance(body, str) for body in bodies):
        raise SessionStoreError(f"session {session_id!r} holds a message row that is not text")
    try:
        messages = json.loads("[" + ",".join(bodies) + "]")
    except ValueError as error:
        raise SessionStoreError(f"session {session_id!r} holds a message that is not JSON: {error}") from None
    # A damaged row could hold "1,2" or "{},{}" and pass the joined parse as several messages.
    if len(messages) != len(bodies) or not all(isinstance(message, dict) for message in messages):
        raise SessionStoreError(f"session {session_id!r} holds a message row that is not one JSON object")
    return messages


def encode_pending(state: Optional[dict]) -> Optional[str]:
    """An engine's pending_state as the one text a store keeps (None: nothing pending), the
    same for equal states, so that stores can compare it."""
    return None if state is None else json.dumps(state, sort_keys=True, separators=(",", ":"))


def decode_pending(body: Optional[str], session_id: str) -> Optional[dict]:
    if body is None:
        return None
    if not isinstance(body, str):
        raise SessionStoreError(f"session {session_id!r} holds a pending state that is not text")
    try:
        state = json.loads(body)
    except ValueError as error:
        raise SessionStoreError(f"session {session_id!r} holds a pending state that is not JSON: {error}") from None
    if not isinstance(state, dict):
        raise SessionStoreError(f"session {session_id!r} holds a pending state that is not an object")
    return state


def decoded_pending_text(body: Any, session_id: str) -> Optional[str]:
    """The stored pending state's text, checked to be what a store writes (text holding an object)."""
    decode_pending(body, session_id)
    return body


def decoded_version(version: Any, session_id: str) -> int:
    if isinstance(version, bool) or not isinstance(version, int):
        raise SessionStoreError(f"session {session_id!r} holds a version that is not a whole number")
    return version


def decoded_expiry(expires: Any) -> float:
    # An expiry this version cannot read counts as lapsed, as an unreadable runner does.
    return float(expires) if isinstance(expires, (int, float)) and not isinstance(expires, bool) else 0.0


def pending_changed(session_id: str) -> SessionChanged:
    return SessionChanged(f"session {session_id!r} was changed by another process since this engine loaded it (its "
                       "calls resolved or denied there, the conversation gone on, or the session cleared); "
                       "nothing was written")


class StoredRows(NamedTuple):
    """A session as one read of the store gives it."""

    bodies: list
    pending: Optional[str]
    version: int
    runner: Optional[str]
    runner_expires: Optional[float]


class StoredState(NamedTuple):
    """A session's conversation, pending state (as stored), version, and who runs an approved call now."""

    messages: list
    pending: Optional[str]
    version: int
    runner: Optional[Runner]
    runner_expires: float


class Session:
    """One conversation kept in a store, shared by every process that opens the same id.

    Writes are atomic: each append, replace or clear is one transaction, so the store
    always holds a whole number of messages. While a run holds the session's lease
    (`lease()`, taken by `tallwick.run(session=...)`), any other writer is refused
    with SessionBusy.
    """

    # How long a run that loads the session waits for an approved call running in another
    # process to finish before it gives up with SessionBusy.
    running_call_wait: float = 30.0
    # How long a running call's owner stays known without renewing (see Runner).
    _lease_seconds: float = LEASE_SECONDS

    def __init__(self, session_id: str) -> None:
        self._session_id = check_session_id(session_id)
        # One store connection per object; this keeps threads sharing it in turn.
        self._lock = threading.RLock()
        self._leased = False

    @property
    def session_id(self) -> str:
        return self._session_id

    def messages(self) -> list:
        """The conversation, with an error result for each tool call that was cut off."""
        return repair_interrupted(self.stored_messages())

    def stored_messages(self) -> list:
        """The conversation exactly as stored, without repair."""
        with self._lock:
            return decode_messages(self._load_bodies(), self._session_id)

    def append(self, messages: Iterable[dict]) -> None:
        """Adds messages at the end, all or none."""
        bodies = encode_messages(messages)
        if bodies:
            with self._lock:
                self._append_bodies(bodies)

    def replace(self, messages: Iterable[dict]) -> None:
        """Makes the stored conversation exactly `messages` (after a compaction, say)."""
        bodies = encode_messages(messages)
        with self._lock:
            self._replace_bodies(bodies)

    def stored_pending(self) -> Optional[dict]:
        """The tool calls the stored conversation waits on (an engine's `pending_state`), or None."""
        with self._lock:
            return decode_pending(self._load_pending(), self._session_id)

    def stored_pending_text(self) -> Optional[str]:
        """The stored pending state exactly as stored, for comparing with it later."""
        with self._lock:
            return decoded_pending_text(self._load_pending(), self._session_id)

    def stored_state(self) -> StoredState:
        """The conversation, its pending state, its version and its running call's owner, read at one moment."""
        with self._lock:
            rows = self._load_state()
        return StoredState(decode_messages(rows.bodies, self._session_id), decoded_pending_text(rows.pending,
                           self._session_id), decoded_version(rows.version, self._session_id),
                           Runner.decode(rows.runner if isinstance(rows.runner, str) else None),
                           decoded_expiry(rows.runner_expires))

    def save_state(self, messages: list, pending: Optional[dict], *, appended: bool, expected_version: int,
                   runner: Optional[Runner] = None, finishing: bool = False) -> int:
        """In one transaction: `messages` added at the end (`appended`) or made the whole stored
        conversation, the pending state made `pending` and `runner` recorded as the owner of the
        call it marks running, but only while the stored version is still `expected_version`:
        SessionBusy, writing nothing, when anyone has written meanwhile. `finishing` stores the
        result of a call this process ran, also while another run holds the session. Returns
        the new version."""
        bodies = encode_messages(messages)
        body = encode_pending(pending)
        expires = time.time() + self._lease_seconds if runner is not None else None
        with self._lock:
            return self._save_state(bodies, appended, body, expected_version,
                                    None if runner is None else runner.encode(), expires, finishing)

    def renew_runner(self, runner: Runner) -> bool:
        """Moves the running call's expiry on; False when `runner` no longer owns it."""
        return self._renew_runner(runner.encode(), time.time() + self._lease_seconds)

    def clear(self) -> None:
        """Removes every message and any pending calls; the session stays listed."""
        with self._lock:
            self._clear()

    @contextlib.contextmanager
    def lease(self) -> Iterator["Session"]:
        """Holds the session for one run: other runs and writers are refused meanwhile.

        The lease ends with the block, or with the process that holds it. When the block
        fails, its own exception is raised, also if giving the lease up fails then (a lease
        left behind that way is taken over once it expires).
        """
        with self._lock:
            if self._leased:
                raise SessionBusy(f"session {self._session_id!r} is already held by this session object")
            self._acquire()
            self._leased = True
        try:
            yield self
        except BaseException as error:
            self._end_lease_after(error)
            raise
        self._end_lease()

    def _end_lease(self) -> None:
        with self._lock:
            self._leased = False
            self._release()

    def _end_lease_after(self, error: BaseException) -> None:
        # What made the block fail (a full disk, say) often makes the release fail too;
        # the block's error is the one that says what went wrong.
        try:
            self._end_lease()
        except Exception as release_error:
            error.add_note(f"the lease on session {self._session_id!r} could not be given up either "
                           f"({release_error}); other runs can take the session once it expires")

    def close(self) -> None:
        """Closes the store connection; the object cannot be used afterwards."""
        with self._lock:
            self._close()

    def __enter__(self) -> "Session":
        return self

    def __exit__(self, *exc_info) -> None:
        self.close()

    # What each store provides.
    def _load_bodies(self) -> list[str]:
        raise NotImplementedError

    def _append_bodies(self, bodies: list[str]) -> None:
        raise NotImplementedError

    def _replace_bodies(self, bodies: list[str]) -> None:
        raise NotImplementedError

    def _clear(self) -> None:
        raise NotImplementedError

    def _load_pending(self) -> Optional[str]:
        raise NotImplementedError

    def _load_state(self) -> StoredRows:
        raise NotImplementedError

    def _save_state(self, bodies: list[str], appended: bool, pending: Optional[str], expected_version: int,
                    runner: Optional[str], runner_expires: Optional[float], finishing: bool) -> int:
        raise NotImplementedError

    def _renew_runner(self, runner: str, expires: float) -> bool:
        raise NotImplementedError

    def _store_identity(self) -> str:
        """Equal for two session objects of one store."""
        raise NotImplementedError

    def _acquire(self) -> None:
        raise NotImplementedError

    def _release(self) -> None:
        raise NotImplementedError

    def _close(self) -> None:
        raise NotImplementedError
