"""Where an OAuth client keeps its tokens and registrations: in memory, in a file only its owner can read, or in a session store."""

import json
import os
import tempfile
import threading
from pathlib import Path
from typing import Any, Protocol, runtime_checkable

import _tallwick


@runtime_checkable
class TokenStore(Protocol):
    """Keeps JSON objects by key: tokens by server, registrations by
    authorization server. The objects hold secrets: keep them where only the
    user can read them."""

    def load(self, key: str) -> dict[str, Any] | None: ...
    def save(self, key: str, value: dict[str, Any]) -> None: ...
    def delete(self, key: str) -> None: ...


class MemoryTokenStore:
    """Tokens for as long as the process runs (the default)."""

    def __init__(self) -> None:
        self._entries: dict[str, dict[str, Any]] = {}
        self._lock = threading.Lock()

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

    def __repr__(self) -> str:
        return f"MemoryTokenStore({len(self._entries)} entries)"


class FileTokenStore:
    """Tokens in one JSON file that only its owner may read or write (mode
    0600), replaced whole on every change so a crash never leaves half of it.
    A file that others may read is made private before it is read."""

    def __init__(self, path: str | os.PathLike[str]):
        self.path = Path(path).expanduser()
        self._lock = threading.Lock()
        # Sandboxed commands of this process must never read the tokens.
        _tallwick.Engine._hide_from_sandbox(os.fspath(self.path))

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

    def _write(self, entries: dict[str, Any]) -> None:
        self.path.parent.mkdir(parents=True, exist_ok=True)
        descriptor, temporary = tempfile.mkstemp(prefix=".tokens-", dir=self.path.parent)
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
        with self._lock:
            entry = self._read().get(key)
            return entry if isinstance(entry, dict) else None

    def save(self, key: str, value: dict[str, Any]) -> None:
        with self._lock:
            entries = self._read()
            entries[key] = value
            self._write(entries)

    def delete(self, key: str) -> None:
        with self._lock:
            entries = self._read()
            if entries.pop(key, None) is not None:
                self._write(entries)

    def __repr__(self) -> str:
        return f"FileTokenStore({str(self.path)!r})"


class SessionTokenStore:
    """Tokens kept in a conversation store (``tallwick.SQLiteSession`` or
    ``PostgresSession``) under a session id of their own, one entry per key,
    so programs that share a database share their sign-ins. The database
    then holds credentials: keep it where only its users can read it."""

    def __init__(self, session: Any):
        for method in ("stored_messages", "replace"):
            if not callable(getattr(session, method, None)):
                raise TypeError("session must be a tallwick session store (SQLiteSession, PostgresSession)")
        self.session = session
        self._lock = threading.Lock()

    def _entries(self) -> dict[str, Any]:
        return {entry["key"]: entry["value"] for entry in self.session.stored_messages()
                if isinstance(entry, dict) and isinstance(entry.get("key"), str) and isinstance(entry.get("value"), dict)}

    def _write(self, entries: dict[str, Any]) -> None:
        self.session.replace([{"key": key, "value": value} for key, value in entries.items()])

    def load(self, key: str) -> dict[str, Any] | None:
        with self._lock:
            return self._entries().get(key)

    def save(self, key: str, value: dict[str, Any]) -> None:
        with self._lock:
            entries = self._entries()
            entries[key] = value
            self._write(entries)

    def delete(self, key: str) -> None:
        with self._lock:
            entries = self._entries()
            if entries.pop(key, None) is not None:
                self._write(entries)

    def __repr__(self) -> str:
        return f"SessionTokenStore({self.session!r})"
