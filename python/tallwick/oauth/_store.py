"""Where an OAuth client keeps its tokens and registrations: in memory, in a file only its owner can read, or in a session store."""

import contextlib
import fcntl
import json
import os
import tempfile
import threading
import time
from collections.abc import Iterator
from pathlib import Path
from typing import Any, Protocol, runtime_checkable

import _tallwick
from tallwick.sessions.errors import SessionBusy


@runtime_checkable
class TokenStore(Protocol):
    """Keeps JSON objects by key: tokens by server, registrations by
    authorization server. The objects hold secrets: keep them where only the
    user can read them. A store shared by several processes may also offer
    ``locked()``, a context manager during which no other process changes it:
    a refresh is made under it, so two clients never spend one refresh token."""

    def load(self, key: str) -> dict[str, Any] | None: ...
    def save(self, key: str, value: dict[str, Any]) -> None: ...
    def delete(self, key: str) -> None: ...


@contextlib.contextmanager
def store_locked(store: Any) -> Iterator[None]:
    """The store's ``locked()`` when it has one; a store without it is used as it is."""
    locked = getattr(store, "locked", None)
    with locked() if callable(locked) else contextlib.nullcontext():
        yield


class _ReentrantLock:
    """A lock the thread holding it may take again; `outermost` is taken and let go only at
    the first and last level, for a lock (a file lock, a lease) that knows no levels."""

    def __init__(self, outermost: Any):
        self._lock = threading.RLock()
        self._depth = 0
        self._outermost = outermost

    @contextlib.contextmanager
    def held(self) -> Iterator[None]:
        with self._lock:
            if self._depth == 0:
                with self._outermost():
                    self._depth = 1
                    try:
                        yield
                    finally:
                        self._depth = 0
            else:
                self._depth += 1
                try:
                    yield
                finally:
                    self._depth -= 1


class MemoryTokenStore:
    """Tokens for as long as the process runs (the default)."""

    def __init__(self) -> None:
        self._entries: dict[str, dict[str, Any]] = {}
        self._lock = threading.RLock()

    def load(self, key: str) -> dict[str, Any] | None:
        with self._lock:
            entry = self._entries.get(key)
            return dict(entry) if entry is not None else None

    def save(self, key: str, value: dict[str, Any]) -> None:
        with self._lock:
            self._entries[key] = dict(value)

    def delete(self, key: str) -> None:
        with self._lock:
            self._entries.pop(key, None)

    @contextlib.contextmanager
    def locked(self) -> Iterator[None]:
        with self._lock:
            yield

    def __repr__(self) -> str:
        return f"MemoryTokenStore({len(self._entries)} entries)"


class FileTokenStore:
    """Tokens in one JSON file that only its owner may read or write (mode
    0600), replaced whole on every change so a crash never leaves half of it.
    A file that others may read is made private before it is read. Every
    change, and every refresh made through it, holds a lock on the file
    ``.NAME.lock`` beside it, so processes sharing the file take turns; the
    temporary files a killed writer left are removed at the next change."""

    def __init__(self, path: str | os.PathLike[str]):
        self.path = Path(path).expanduser()
        self._lock = _ReentrantLock(self._file_locked)
        # Sandboxed commands of this process must never read the tokens.
        _tallwick.Engine._hide_from_sandbox(os.fspath(self.path))

    @property
    def _temporary_prefix(self) -> str:
        return f".{self.path.name}-"

    @contextlib.contextmanager
    def _file_locked(self) -> Iterator[None]:
        # A file of its own: the tokens' file is replaced on every write, and a lock on a
        # replaced file would hold nobody off. The kernel lets go when the holder dies.
        self.path.parent.mkdir(parents=True, exist_ok=True)
        descriptor = os.open(self.path.parent / f".{self.path.name}.lock", os.O_RDWR | os.O_CREAT, 0o600)
        try:
            fcntl.flock(descriptor, fcntl.LOCK_EX)
            yield
        finally:
            os.close(descriptor)  # closing lets the lock go

    def locked(self) -> Any:
        """Holds every other process's change (and refresh) off until the block ends."""
        return self._lock.held()

    def _read(self) -> dict[str, Any]:
        try:
            if self.path.stat().st_mode & 0o077:
                os.chmod(self.path, 0o600)
            text = self.path.read_text(encoding="utf-8")
        except FileNotFoundError:
            return {}
        try:
            entries = json.loads(text) if text.strip() else {}
        except ValueError:
            raise ValueError(f"the token store {str(self.path)!r} is not a JSON file") from None
        if not isinstance(entries, dict):
            raise ValueError(f"the token store {str(self.path)!r} does not hold a JSON object")
        return entries

    def _remove_leftovers(self) -> None:
        """Temporary files of writers that were killed: under the lock no writer is at work."""
        with contextlib.suppress(OSError):
            for leftover in self.path.parent.glob(f"{glob_escape(self._temporary_prefix)}*.tmp"):
                with contextlib.suppress(OSError):
                    leftover.unlink()

    def _write(self, entries: dict[str, Any]) -> None:
        self._remove_leftovers()
        descriptor, temporary = tempfile.mkstemp(prefix=self._temporary_prefix, suffix=".tmp",
                                                 dir=self.path.parent)
        try:
            os.fchmod(descriptor, 0o600)  # mkstemp makes it 0600 already; said here so it stays so
            with os.fdopen(descriptor, "w", encoding="utf-8") as file:
                json.dump(entries, file)
                file.flush()
                os.fsync(file.fileno())
            os.replace(temporary, self.path)
        except BaseException:
            Path(temporary).unlink(missing_ok=True)
            raise

    def load(self, key: str) -> dict[str, Any] | None:
        with self._lock.held():
            entry = self._read().get(key)
            return entry if isinstance(entry, dict) else None

    def save(self, key: str, value: dict[str, Any]) -> None:
        with self._lock.held():
            entries = self._read()
            entries[key] = value
            self._write(entries)

    def delete(self, key: str) -> None:
        with self._lock.held():
            entries = self._read()
            if entries.pop(key, None) is not None:
                self._write(entries)

    def __repr__(self) -> str:
        return f"FileTokenStore({str(self.path)!r})"


def glob_escape(text: str) -> str:
    return "".join(f"[{c}]" if c in "*?[" else c for c in text)


class SessionTokenStore:
    """Tokens kept in a conversation store (``tallwick.SQLiteSession`` or
    ``PostgresSession``) under a session id of their own, one entry per key,
    so programs that share a database share their sign-ins. The database
    then holds credentials: keep it where only its users can read it. Each
    change is written only over the version it read (read again and made
    again when another process wrote meanwhile), and a refresh holds the
    session's lease, which other processes wait for."""

    # How long a change or a refresh waits for other processes' turns before it gives up.
    wait_seconds: float = 60.0
    _PAUSE = 0.02

    def __init__(self, session: Any):
        for method in ("stored_state", "save_state", "lease"):
            if not callable(getattr(session, method, None)):
                raise TypeError("session must be a tallwick session store (SQLiteSession, PostgresSession)")
        self.session = session
        self._lock = _ReentrantLock(self._leased)

    def _waiting(self, attempt: Any) -> Any:
        """`attempt()` again while another process holds the session or wrote it meanwhile."""
        deadline = time.monotonic() + self.wait_seconds
        while True:
            try:
                return attempt()
            except SessionBusy:
                if time.monotonic() > deadline:
                    raise
            time.sleep(self._PAUSE)

    @contextlib.contextmanager
    def _leased(self) -> Iterator[None]:
        lease = self._waiting(lambda: _entered(self.session.lease()))
        try:
            yield
        finally:
            lease.__exit__(None, None, None)

    def locked(self) -> Any:
        """Holds every other process's change (and refresh) off until the block ends."""
        return self._lock.held()

    def _state(self) -> tuple[dict[str, Any], int]:
        state = self.session.stored_state()
        entries = {entry["key"]: entry["value"] for entry in state.messages
                   if isinstance(entry.get("key"), str) and isinstance(entry.get("value"), dict)}
        return entries, state.version

    def _change(self, change: Any) -> None:
        def attempt() -> None:
            entries, version = self._state()
            if change(entries):
                self.session.save_state([{"key": key, "value": value} for key, value in entries.items()], None,
                                        appended=False, expected_version=version)
        # Inside this process's own lease its writes go through; outside it they wait their turn.
        self._waiting(attempt)

    def load(self, key: str) -> dict[str, Any] | None:
        return self._state()[0].get(key)

    def save(self, key: str, value: dict[str, Any]) -> None:
        def put(entries: dict[str, Any]) -> bool:
            entries[key] = value
            return True
        self._change(put)

    def delete(self, key: str) -> None:
        self._change(lambda entries: entries.pop(key, None) is not None)

    def __repr__(self) -> str:
        return f"SessionTokenStore({self.session!r})"


def _entered(manager: Any) -> Any:
    manager.__enter__()
    return manager
