"""Sessions in one SQLite file: the default store for one machine."""

from __future__ import annotations

import contextlib
import errno
import os
import random
import sqlite3
import tempfile
import time
from typing import Any, Iterator, Optional

import _tallwick

from tallwick.sessions.base import Session, StoredRows, check_session_id, pending_changed
from tallwick.sessions.errors import SessionBusy, SessionStoreError
from tallwick.sessions.heartbeat import Heartbeat
from tallwick.sessions.holder import LEASE_SECONDS, Holder, holder_alive

# Marks the file as ours ("TWKS"): a database of another program is never written to.
APPLICATION_ID = 0x54574B53
# 2 added the pending column; a store of version 1 is brought up to 2 when opened.
SCHEMA_VERSION = 2

# PRAGMA takes no parameters; these texts hold only the constants above.
SET_APPLICATION_ID = f"PRAGMA application_id = {APPLICATION_ID:d}"
SET_SCHEMA_VERSION = f"PRAGMA user_version = {SCHEMA_VERSION:d}"

# One statement, so one read of the file: read one by one, the header and the table
# count could straddle another process's creation of the store and contradict each other.
INSPECT = ("SELECT (SELECT application_id FROM pragma_application_id), (SELECT user_version FROM pragma_user_version),"
           " (SELECT count(*) FROM sqlite_master)")

# While several processes create or configure one store, some steps (switching the
# journal to WAL) fail at once with "database is locked" instead of waiting; each
# opener tries again after a pause of up to this many seconds, within its timeout.
RETRY_PAUSE = 0.05

# The tool calls a conversation waits on, as one JSON text (null while none wait).
PENDING_SCHEMA = [
    "ALTER TABLE sessions ADD COLUMN pending TEXT",
]

# Added to the sessions table of a store when it lacks them (only added, so a store of
# an earlier version keeps what it holds): the version every write counts up, which
# writers compare before writing, and who runs an approved call now and until when.
ADDED_COLUMNS = {
    "version": "INTEGER NOT NULL DEFAULT 0",
    "runner": "TEXT",
    "runner_expires": "REAL",
}

SCHEMA = [
    "CREATE TABLE IF NOT EXISTS sessions (session_id TEXT PRIMARY KEY, created REAL NOT NULL, updated REAL NOT NULL,"
    " pending TEXT, version INTEGER NOT NULL DEFAULT 0, runner TEXT, runner_expires REAL)",
    # One row per message, its JSON text as given: loading joins the rows into one
    # document for a single parse, and an append writes only the new rows.
    "CREATE TABLE IF NOT EXISTS messages (session_id TEXT NOT NULL, seq INTEGER NOT NULL, body TEXT NOT NULL,"
    " PRIMARY KEY (session_id, seq))",
    "CREATE TABLE IF NOT EXISTS leases (session_id TEXT PRIMARY KEY, token TEXT NOT NULL, machine TEXT NOT NULL,"
    " pid INTEGER NOT NULL, started TEXT NOT NULL, expires REAL NOT NULL)",
]


def _store_path(path: Any) -> str:
    if not isinstance(path, (str, os.PathLike)):
        raise TypeError(f"path must be a str or os.PathLike, not {type(path).__name__}")
    text = os.fspath(path)
    if not isinstance(text, str):
        raise TypeError("path must be text, not bytes")
    if not text:
        raise ValueError("path must not be empty")
    folder = os.path.dirname(os.path.abspath(text))
    if not os.path.isdir(folder):
        raise SessionStoreError(f"cannot open session store {text!r}: the folder {folder!r} does not exist")
    if os.path.isdir(text):
        raise SessionStoreError(f"cannot open session store {text!r}: it is a folder")
    return text


def _inspect(conn: sqlite3.Connection, path: str) -> str:
    """"ours" or "fresh" (nothing in it yet); anything else is refused before a byte is written."""
    try:
        application_id, version, objects = conn.execute(INSPECT).fetchone()
    except sqlite3.OperationalError as error:
        if _busy(error):
            raise  # another process is creating or configuring the store: the opener waits
        raise SessionStoreError(f"{path!r} is not a tallwick session store: {error}") from None
    except sqlite3.DatabaseError as error:
        raise SessionStoreError(f"{path!r} is not a tallwick session store: {error}") from None
    if application_id == APPLICATION_ID and 1 <= version <= SCHEMA_VERSION:
        return "ours"
    if application_id == APPLICATION_ID and version > SCHEMA_VERSION:
        raise SessionStoreError(f"{path!r} was written by a newer tallwick (schema version {version}; "
                                f"this one reads up to {SCHEMA_VERSION}); it was left unchanged")
    if application_id == 0 and version == 0 and objects == 0:
        return "fresh"
    raise SessionStoreError(f"{path!r} is not a tallwick session store (it belongs to another program); "
                            "it was left unchanged")


def _configure(conn: sqlite3.Connection) -> None:
    # WAL lets readers load a conversation while a run appends to it. synchronous=FULL
    # syncs the log on every commit: an acknowledged append then survives a power cut
    # or kernel crash, not only a killed process (which NORMAL would already survive),
    # making it as durable as the fsync'd line a user would otherwise write.
    mode = conn.execute("PRAGMA journal_mode = WAL").fetchone()[0]
    if str(mode).lower() != "wal":
        raise SessionStoreError(f"the session store cannot use a write-ahead log here (journal mode {mode})")
    conn.execute("PRAGMA synchronous = FULL")


def _initialise(conn: sqlite3.Connection, path: str) -> None:
    conn.execute("BEGIN IMMEDIATE")
    try:
        # Another process may have created the store since we looked.
        if _inspect(conn, path) == "fresh":
            for statement in SCHEMA:
                conn.execute(statement)
            conn.execute(SET_APPLICATION_ID)
            conn.execute(SET_SCHEMA_VERSION)
        conn.execute("COMMIT")
    except BaseException:
        if conn.in_transaction:
            conn.execute("ROLLBACK")
        raise


def _missing_columns(conn: sqlite3.Connection) -> list[str]:
    present = {row[1] for row in conn.execute("PRAGMA table_info(sessions)")}
    return [name for name in ADDED_COLUMNS if name not in present]


def _upgrade(conn: sqlite3.Connection, path: str) -> None:
    """Brings a store written by an earlier version up to this one (adding columns only, so
    nothing stored changes); each step sees what another process did before it."""
    if conn.execute("PRAGMA user_version").fetchone()[0] >= SCHEMA_VERSION and not _missing_columns(conn):
        return
    conn.execute("BEGIN IMMEDIATE")
    try:
        if conn.execute("PRAGMA user_version").fetchone()[0] < SCHEMA_VERSION:
            for statement in PENDING_SCHEMA:
                conn.execute(statement)
            conn.execute(SET_SCHEMA_VERSION)
        for name in _missing_columns(conn):
            # The names and types are the constants above, never data.
            conn.execute(f"ALTER TABLE sessions ADD COLUMN {name} {ADDED_COLUMNS[name]}")
        conn.execute("COMMIT")
    except BaseException:
        if conn.in_transaction:
            conn.execute("ROLLBACK")
        raise


def _busy(error: sqlite3.Error) -> bool:
    """Whether another connection's lock caused `error`, so trying again later may succeed."""
    return (getattr(error, "sqlite_errorcode", 0) & 0xFF) in (sqlite3.SQLITE_BUSY, sqlite3.SQLITE_LOCKED)


def _prepare(conn: sqlite3.Connection, path: str, create: bool) -> bool:
    """Checks the store and makes it ready (WAL, our tables); False when it is fresh and
    `create` is false. Safe to repeat: each step sees what another process did before it."""
    state = _inspect(conn, path)
    if state == "fresh" and not create:
        return False
    _configure(conn)
    if state == "fresh":
        _initialise(conn, path)
    else:
        _upgrade(conn, path)
    return True


def _prepare_waiting(conn: sqlite3.Connection, path: str, timeout: float, create: bool) -> bool:
    """_prepare, repeated while other processes opening the same store hold it locked,
    until `timeout` seconds have passed."""
    deadline = time.monotonic() + timeout
    pause = RETRY_PAUSE / 8
    while True:
        try:
            return _prepare(conn, path, create)
        except sqlite3.OperationalError as error:
            if not _busy(error) or time.monotonic() + pause > deadline:
                raise
        # Random pauses keep the openers from retrying in step with each other.
        time.sleep(random.uniform(pause / 2, pause))
        pause = min(pause * 2, RETRY_PAUSE)


def _refuse_empty_file(path: str) -> None:
    """A store is created whole under another name and linked into place, so a file of 0
    bytes was made by someone else (or is a file cut short): never taken as a store."""
    with contextlib.suppress(FileNotFoundError):
        if os.path.getsize(path) == 0:
            raise SessionStoreError(f"{path!r} is an empty file that tallwick did not make, not a tallwick "
                                    "session store; it was left unchanged")


def _create_whole(path: str, timeout: float) -> None:
    """Makes a new store at `path` all at once: built in a temporary file of the same
    folder, then linked under its name, which fails harmlessly when another process got
    there first. Where links cannot be made the store is created in place, as before."""
    descriptor, temporary = tempfile.mkstemp(prefix=".tallwick-store-", suffix=".sqlite",
                                             dir=os.path.dirname(os.path.abspath(path)))
    os.close(descriptor)
    try:
        conn = sqlite3.connect(temporary, timeout=timeout, isolation_level=None)
        try:
            _configure(conn)
            _initialise(conn, temporary)
        finally:
            conn.close()  # the last connection's close folds the log into the file
        with contextlib.suppress(FileExistsError):
            os.link(temporary, path)
    except sqlite3.Error as error:
        raise SessionStoreError(f"cannot create session store {path!r}: {error}") from None
    except OSError as error:
        if os.path.exists(path) or error.errno not in (errno.EPERM, errno.ENOTSUP, errno.EOPNOTSUPP, errno.EXDEV):
            raise SessionStoreError(f"cannot create session store {path!r}: {error}") from None
    finally:
        for leftover in (temporary, temporary + "-wal", temporary + "-shm"):
            with contextlib.suppress(FileNotFoundError):
                os.unlink(leftover)


def _open(path: str, timeout: float, create: bool) -> Optional[sqlite3.Connection]:
    """A connection to the store at `path`; None when it does not exist and `create` is false."""
    if not os.path.exists(path):
        if not create:
            return None
        _create_whole(path, timeout)
    _refuse_empty_file(path)
    # Every past conversation is in it: sandboxed commands of this process must never read it.
    _tallwick.Engine._hide_from_sandbox(path)
    try:
        conn = sqlite3.connect(path, timeout=timeout, isolation_level=None, check_same_thread=False)
    except sqlite3.Error as error:
        raise SessionStoreError(f"cannot open session store {path!r}: {error}") from None
    try:
        if not _prepare_waiting(conn, path, timeout, create):
            conn.close()
            return None
        return conn
    except sqlite3.Error as error:
        conn.close()
        raise SessionStoreError(f"cannot open session store {path!r}: {error}") from None
    except BaseException:
        conn.close()
        raise


@contextlib.contextmanager
def _transaction(conn: sqlite3.Connection, path: str) -> Iterator[sqlite3.Connection]:
    """One write transaction; the write lock is taken at the start, so the checks made
    inside it still hold when it commits."""
    try:
        conn.execute("BEGIN IMMEDIATE")
    except sqlite3.Error as error:
        if _busy(error):
            raise SessionBusy(f"session store {path!r} stayed locked by another writer: {error}") from None
        raise SessionStoreError(f"session store {path!r}: {error}") from None
    try:
        yield conn
        conn.execute("COMMIT")
    except sqlite3.Error as error:
        if conn.in_transaction:
            conn.execute("ROLLBACK")
        raise SessionStoreError(f"session store {path!r}: {error}") from None
    except BaseException:
        if conn.in_transaction:
            conn.execute("ROLLBACK")
        raise


def _lease_holder(conn: sqlite3.Connection, session_id: str) -> Optional[tuple[Holder, float]]:
    row = conn.execute("SELECT token, machine, pid, started, expires FROM leases WHERE session_id = ?",
                       (session_id,)).fetchone()
    if row is None:
        return None
    return Holder(row[0], row[1], row[2], row[3]), row[4]


def _refuse_if_held(conn: sqlite3.Connection, session_id: str, mine: Optional[Holder]) -> None:
    """Raises SessionBusy unless this writer may write: it holds the lease, or nobody alive does."""
    found = _lease_holder(conn, session_id)
    if mine is not None:
        if found is None or found[0].token != mine.token:
            taker = f" by {found[0].describe()}" if found else ""
            raise SessionBusy(f"session {session_id!r}: this run's lease was taken over{taker}; nothing was written")
        return
    if found is not None and holder_alive(*found):
        raise SessionBusy(f"session {session_id!r} is in use by {found[0].describe()}")


def _touch(conn: sqlite3.Connection, session_id: str) -> None:
    """Marks the session written: its version counts up, so a writer that loaded it earlier sees the change."""
    now = time.time()
    conn.execute("INSERT INTO sessions (session_id, created, updated, version) VALUES (?, ?, ?, 1)"
                 " ON CONFLICT (session_id) DO UPDATE SET updated = excluded.updated, version = version + 1",
                 (session_id, now, now))


def _version(conn: sqlite3.Connection, session_id: str) -> int:
    row = conn.execute("SELECT version FROM sessions WHERE session_id = ?", (session_id,)).fetchone()
    return 0 if row is None else row[0]


def _insert(conn: sqlite3.Connection, session_id: str, first: int, bodies: list[str]) -> None:
    conn.executemany("INSERT INTO messages (session_id, seq, body) VALUES (?, ?, ?)",
                     [(session_id, first + offset, body) for offset, body in enumerate(bodies)])


class SQLiteSession(Session):
    """A conversation stored in an SQLite file (created on first use, WAL journal).

    Several processes on one machine may open the same file; `tallwick.run(session=...)`
    holds the session for the run, and a process that dies gives it up at once.
    Listing and deleting: `SQLiteSession.list_sessions(path)` and
    `SQLiteSession.delete_session(path, session_id)`.
    """

    def __init__(self, session_id: str, path: Any, *, timeout: float = 5.0,
                 lease_seconds: float = LEASE_SECONDS) -> None:
        super().__init__(session_id)
        self._path = _store_path(path)
        self._timeout = timeout
        self._lease_seconds = lease_seconds
        self._holder: Optional[Holder] = None
        self._heartbeat: Optional[Heartbeat] = None
        self._conn: Optional[sqlite3.Connection] = _open(self._path, timeout, create=True)

    @property
    def path(self) -> str:
        return self._path

    def __repr__(self) -> str:
        return f"SQLiteSession({self.session_id!r}, {self._path!r})"

    @staticmethod
    def list_sessions(path: Any) -> list[str]:
        """The ids of the sessions stored at `path`, sorted; [] when there is no file yet."""
        store = _store_path(path)
        conn = _open(store, 5.0, create=False)
        if conn is None:
            return []
        try:
            return [row[0] for row in conn.execute("SELECT session_id FROM sessions ORDER BY session_id")]
        except sqlite3.Error as error:
            raise SessionStoreError(f"session store {store!r}: {error}") from None
        finally:
            conn.close()

    @staticmethod
    def delete_session(path: Any, session_id: str) -> bool:
        """Removes a session and its messages; False when there was none. SessionBusy
        while a run holds it."""
        check_session_id(session_id)
        store = _store_path(path)
        conn = _open(store, 5.0, create=False)
        if conn is None:
            return False
        try:
            with _transaction(conn, store):
                _refuse_if_held(conn, session_id, None)
                conn.execute("DELETE FROM messages WHERE session_id = ?", (session_id,))
                conn.execute("DELETE FROM leases WHERE session_id = ?", (session_id,))
                return conn.execute("DELETE FROM sessions WHERE session_id = ?", (session_id,)).rowcount > 0
        finally:
            conn.close()

    def _connection(self) -> sqlite3.Connection:
        if self._conn is None:
            raise SessionStoreError(f"{self!r} is closed")
        return self._conn

    def _store_identity(self) -> str:
        return os.path.realpath(self._path)

    @contextlib.contextmanager
    def _writing(self, finishing: bool = False) -> Iterator[sqlite3.Connection]:
        conn = self._connection()
        with _transaction(conn, self._path):
            if not finishing:
                _refuse_if_held(conn, self.session_id, self._holder)
            yield conn

    def _load_bodies(self) -> list[str]:
        try:
            rows = self._connection().execute(
                "SELECT body FROM messages WHERE session_id = ? ORDER BY seq", (self.session_id,)).fetchall()
        except sqlite3.Error as error:
            raise SessionStoreError(f"session store {self._path!r}: {error}") from None
        return [row[0] for row in rows]

    def _append_bodies(self, bodies: list[str]) -> None:
        with self._writing() as conn:
            self._append_in(conn, bodies)
            _touch(conn, self.session_id)

    def _append_in(self, conn: sqlite3.Connection, bodies: list[str]) -> None:
        first = conn.execute("SELECT COALESCE(MAX(seq), -1) + 1 FROM messages WHERE session_id = ?",
                             (self.session_id,)).fetchone()[0]
        _insert(conn, self.session_id, first, bodies)

    def _replace_bodies(self, bodies: list[str]) -> None:
        with self._writing() as conn:
            self._replace_in(conn, bodies)
            _touch(conn, self.session_id)

    def _replace_in(self, conn: sqlite3.Connection, bodies: list[str]) -> None:
        conn.execute("DELETE FROM messages WHERE session_id = ?", (self.session_id,))
        _insert(conn, self.session_id, 0, bodies)

    def _load_pending(self) -> Optional[str]:
        try:
            row = self._connection().execute("SELECT pending FROM sessions WHERE session_id = ?",
                                             (self.session_id,)).fetchone()
        except sqlite3.Error as error:
            raise SessionStoreError(f"session store {self._path!r}: {error}") from None
        return None if row is None else row[0]

    def _load_state(self) -> StoredRows:
        conn = self._connection()
        try:
            # One read transaction: the rows, the pending state and the version of one moment.
            conn.execute("BEGIN")
            try:
                row = conn.execute("SELECT pending, version, runner, runner_expires FROM sessions"
                                   " WHERE session_id = ?", (self.session_id,)).fetchone()
                bodies = [body for (body,) in conn.execute(
                    "SELECT body FROM messages WHERE session_id = ? ORDER BY seq", (self.session_id,))]
            finally:
                conn.execute("COMMIT")
        except sqlite3.Error as error:
            raise SessionStoreError(f"session store {self._path!r}: {error}") from None
        return StoredRows(bodies, *(row if row is not None else (None, 0, None, None)))

    def _save_state(self, bodies: list[str], appended: bool, pending: Optional[str], expected_version: int,
                    runner: Optional[str], runner_expires: Optional[float], finishing: bool) -> int:
        with self._writing(finishing) as conn:
            if _version(conn, self.session_id) != expected_version:
                raise pending_changed(self.session_id)
            if appended:
                if bodies:
                    self._append_in(conn, bodies)
            else:
                self._replace_in(conn, bodies)
            _touch(conn, self.session_id)
            conn.execute("UPDATE sessions SET pending = ?, runner = ?, runner_expires = ? WHERE session_id = ?",
                         (pending, runner, runner_expires, self.session_id))
            return _version(conn, self.session_id)

    def _renew_runner(self, runner: str, expires: float) -> bool:
        # Its own connection, as the lease's heartbeat has: never waits for the session's.
        with contextlib.closing(sqlite3.connect(self._path, timeout=self._timeout, isolation_level=None)) as conn:
            return conn.execute("UPDATE sessions SET runner_expires = ? WHERE session_id = ? AND runner = ?",
                                (expires, self.session_id, runner)).rowcount == 1

    def _clear(self) -> None:
        with self._writing() as conn:
            conn.execute("DELETE FROM messages WHERE session_id = ?", (self.session_id,))
            conn.execute("UPDATE sessions SET updated = ?, pending = NULL, runner = NULL, runner_expires = NULL,"
                         " version = version + 1 WHERE session_id = ?", (time.time(), self.session_id))

    def _acquire(self) -> None:
        holder = Holder.this_process()
        conn = self._connection()
        with _transaction(conn, self._path):
            _refuse_if_held(conn, self.session_id, None)
            conn.execute("INSERT OR REPLACE INTO leases (session_id, token, machine, pid, started, expires)"
                         " VALUES (?, ?, ?, ?, ?, ?)",
                         (self.session_id, holder.token, holder.machine, holder.pid, holder.started,
                          time.time() + self._lease_seconds))
        self._holder = holder
        self._heartbeat = Heartbeat(self._renewal(holder), self._lease_seconds / 3,
                                    f"tallwick session lease {self.session_id!r}").start()

    def _renewal(self, holder: Holder):
        # The heartbeat has a connection of its own for each beat, so it never waits
        # for (or interleaves with) a write on the session's connection.
        path, session_id, lease_seconds, timeout = self._path, self.session_id, self._lease_seconds, self._timeout

        def renew() -> bool:
            with contextlib.closing(sqlite3.connect(path, timeout=timeout, isolation_level=None)) as conn:
                return conn.execute("UPDATE leases SET expires = ? WHERE session_id = ? AND token = ?",
                                    (time.time() + lease_seconds, session_id, holder.token)).rowcount == 1
        return renew

    def _release(self) -> None:
        holder, self._holder = self._holder, None
        if self._heartbeat is not None:
            self._heartbeat.stop()
            self._heartbeat = None
        if holder is None or self._conn is None:
            return
        try:
            self._conn.execute("DELETE FROM leases WHERE session_id = ? AND token = ?", (self.session_id, holder.token))
        except sqlite3.Error as error:
            raise SessionStoreError(f"session store {self._path!r}: could not give up the lease: {error}") from None

    def _close(self) -> None:
        if self._holder is not None:
            self._release()
        if self._conn is not None:
            self._conn.close()
            self._conn = None
