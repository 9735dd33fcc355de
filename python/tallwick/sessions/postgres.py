"""Sessions in PostgreSQL, for a service whose processes or machines share conversations.

Needs psycopg 3 (`pip install 'psycopg[binary]'`, or '.[postgres]' in tallwick's folder), imported only when a session is opened.
"""

from __future__ import annotations

import contextlib
import hashlib
from typing import Any, Iterator, Optional

from tallwick.sessions.base import Session, StoredRows, check_session_id, pending_changed
from tallwick.sessions.dsn import describe_dsn, redact
from tallwick.sessions.errors import SessionBusy, SessionStoreError

SCHEMA_NAME = "tallwick-sessions"
# 2 added the pending column; a store of version 1 is brought up to 2 when opened.
SCHEMA_VERSION = 2
TABLES = ["tallwick_meta", "tallwick_sessions", "tallwick_messages"]

# The tool calls a conversation waits on, as one JSON text (null while none wait).
PENDING_SCHEMA = [
    "ALTER TABLE tallwick_sessions ADD COLUMN IF NOT EXISTS pending text",
]

# Added to a store that lacks them (only added, so what it holds stays as it was): the
# version every write counts up, which writers compare before writing, and who runs an
# approved call now and until when.
ADDED_COLUMNS = {
    "version": "bigint NOT NULL DEFAULT 0",
    "runner": "text",
    "runner_expires": "double precision",
}

SCHEMA = [
    "CREATE TABLE tallwick_meta (key text PRIMARY KEY, value text NOT NULL)",
    "CREATE TABLE tallwick_sessions (session_id text PRIMARY KEY,"
    " created timestamptz NOT NULL DEFAULT now(), updated timestamptz NOT NULL DEFAULT now(), pending text,"
    " version bigint NOT NULL DEFAULT 0, runner text, runner_expires double precision)",
    # Text, not jsonb: a message comes back exactly as it was written, and loading
    # joins the rows for one parse instead of converting each document.
    "CREATE TABLE tallwick_messages (session_id text NOT NULL, seq integer NOT NULL, body text NOT NULL,"
    " PRIMARY KEY (session_id, seq))",
]

# Whether another connection to this database holds an advisory lock (a run's lease).
LEASE_HELD_ELSEWHERE = (
    "SELECT EXISTS (SELECT 1 FROM pg_locks WHERE locktype = 'advisory' AND granted AND pid <> pg_backend_pid()"
    " AND database = (SELECT oid FROM pg_database WHERE datname = current_database())"
    " AND classid = %s::bigint::oid AND objid = %s::bigint::oid AND objsubid = 1)")

# A write waits this long for another writer's transaction (never for a run's lease).
LOCK_TIMEOUT = "SET LOCAL lock_timeout = '10s'"


def _psycopg():
    try:
        import psycopg
    except ImportError:
        raise ImportError("PostgresSession needs psycopg 3: pip install 'psycopg[binary]' (or '.[postgres]' in tallwick's own folder)") from None
    return psycopg


def _advisory_key(purpose: str, session_id: str) -> int:
    """A 64-bit advisory lock key; the prefix keeps it apart from other programs' keys."""
    digest = hashlib.blake2b(f"tallwick-session-{purpose}\x00{session_id}".encode(), digest_size=8).digest()
    return int.from_bytes(digest, "big", signed=True)


SCHEMA_KEY = _advisory_key("schema", "")


@contextlib.contextmanager
def _store_errors(where: str) -> Iterator[None]:
    """Driver errors as session errors, with any password taken out of their text."""
    psycopg = _psycopg()
    try:
        yield
    except psycopg.errors.LockNotAvailable:
        raise SessionBusy(f"the session database {where} stayed locked by another writer") from None
    except psycopg.Error as error:
        raise SessionStoreError(f"session database {where}: {redact(str(error))}") from None


@contextlib.contextmanager
def _opening_errors(where: str) -> Iterator[None]:
    """Driver errors while a store is checked and opened: every one, a lock waited on too
    long included, means the store cannot be used now, and is said as such."""
    psycopg = _psycopg()
    try:
        yield
    except psycopg.errors.LockNotAvailable as error:
        raise SessionStoreError(f"cannot open the session database {where}: its tables stayed locked by another "
                                f"connection ({redact(str(error)).strip()})") from None
    except psycopg.OperationalError as error:
        raise SessionStoreError(f"cannot open the session database {where}: the connection failed "
                                f"({redact(str(error)).strip()})") from None
    except psycopg.Error as error:
        raise SessionStoreError(f"cannot open the session database {where}: {redact(str(error)).strip()}") from None


def _connect(dsn: Any):
    if not isinstance(dsn, str):
        raise TypeError(f"dsn must be a str, not {type(dsn).__name__}")
    psycopg = _psycopg()
    try:
        return psycopg.connect(dsn, autocommit=True)
    except psycopg.Error as error:
        raise SessionStoreError(f"cannot connect to the session database {describe_dsn(dsn)}: "
                                f"{redact(str(error), dsn)}") from None


def _inspect(conn) -> str:
    """"ours", "old" (ours, of an earlier version) or "fresh" (none of our tables yet);
    anything else is refused unchanged."""
    present = {row[0] for row in conn.execute(
        "SELECT c.relname FROM pg_class c WHERE c.relname = ANY(%s) AND pg_table_is_visible(c.oid)", (TABLES,))}
    if not present:
        return "fresh"
    meta = {}
    if "tallwick_meta" in present:
        # Only what was read may call the tables another program's: a failure to read them
        # (a lock held too long, a connection lost in a restart) is raised as what it is.
        with conn.transaction():
            # Bounded like a write's wait, unless the server or the dsn set a bound of its own.
            if conn.execute("SHOW lock_timeout").fetchone()[0] == "0":
                conn.execute(LOCK_TIMEOUT)
            meta = {key: value for key, value in conn.execute("SELECT key, value FROM tallwick_meta").fetchall()
                    if isinstance(key, str)}
    if meta.get("schema") != SCHEMA_NAME or not str(meta.get("schema_version", "")).isdigit():
        raise SessionStoreError(f"tables named {sorted(present)} exist but are not a tallwick session store; "
                                "they were left unchanged")
    version = int(meta["schema_version"])
    if version > SCHEMA_VERSION:
        raise SessionStoreError(f"the session store was written by a newer tallwick (schema version {version}; "
                                f"this one reads up to {SCHEMA_VERSION}); it was left unchanged")
    if present != set(TABLES):
        raise SessionStoreError(f"the session store is incomplete (only {sorted(present)}); it was left unchanged")
    return "ours" if version == SCHEMA_VERSION else "old"


def _missing_columns(conn) -> list[str]:
    present = {row[0] for row in conn.execute(
        "SELECT attname FROM pg_attribute WHERE attrelid = 'tallwick_sessions'::regclass AND NOT attisdropped")}
    return [name for name in ADDED_COLUMNS if name not in present]


def _ensure_schema(conn) -> None:
    if _inspect(conn) == "ours" and not _missing_columns(conn):
        return
    with conn.transaction():
        # Serialises processes that find the database empty at the same moment.
        conn.execute("SELECT pg_advisory_xact_lock(%s)", (SCHEMA_KEY,))
        state = _inspect(conn)
        if state == "fresh":
            for statement in SCHEMA:
                conn.execute(statement)
            conn.execute("INSERT INTO tallwick_meta (key, value) VALUES ('schema', %s), ('schema_version', %s)",
                         (SCHEMA_NAME, str(SCHEMA_VERSION)))
        elif state == "old":
            # Columns are only added, so what earlier versions stored stays as it was.
            for statement in PENDING_SCHEMA:
                conn.execute(statement)
            conn.execute("UPDATE tallwick_meta SET value = %s WHERE key = 'schema_version'", (str(SCHEMA_VERSION),))
        for name in _missing_columns(conn):
            # The names and types are the constants above, never data.
            conn.execute(f"ALTER TABLE tallwick_sessions ADD COLUMN IF NOT EXISTS {name} {ADDED_COLUMNS[name]}")


def _lease_held_elsewhere(conn, key: int) -> bool:
    # pg_locks shows a 64-bit advisory key as its high and low 32 bits.
    return conn.execute(LEASE_HELD_ELSEWHERE, ((key >> 32) & 0xFFFFFFFF, key & 0xFFFFFFFF)).fetchone()[0]


def _lock_for_writing(conn, session_id: str) -> None:
    """Inside a transaction: waits for other writers, and refuses when another connection
    holds the session's lease (this connection's own lease lets it through)."""
    conn.execute(LOCK_TIMEOUT)
    conn.execute("SELECT pg_advisory_xact_lock(%s)", (_advisory_key("write", session_id),))
    # Writers only look for the lease lock. Taking it, even until their commit, would
    # refuse the next writer now and then: the server may wake that one for the writers'
    # lock before the first has let go of the lease lock as well.
    if _lease_held_elsewhere(conn, _advisory_key("lease", session_id)):
        raise SessionBusy(f"session {session_id!r} is in use by another run")


def _touch(conn, session_id: str) -> None:
    """Marks the session written: its version counts up, so a writer that loaded it earlier sees the change."""
    conn.execute("INSERT INTO tallwick_sessions (session_id, version) VALUES (%s, 1) ON CONFLICT (session_id)"
                 " DO UPDATE SET updated = now(), version = tallwick_sessions.version + 1", (session_id,))


def _version(conn, session_id: str) -> int:
    row = conn.execute("SELECT version FROM tallwick_sessions WHERE session_id = %s", (session_id,)).fetchone()
    return 0 if row is None else row[0]


def _insert(conn, session_id: str, first: int, bodies: list[str]) -> None:
    with conn.cursor() as cursor:
        cursor.executemany("INSERT INTO tallwick_messages (session_id, seq, body) VALUES (%s, %s, %s)",
                           [(session_id, first + offset, body) for offset, body in enumerate(bodies)])


class PostgresSession(Session):
    """A conversation stored in PostgreSQL (tables `tallwick_*`, created on first use).

    Each object keeps one connection. `tallwick.run(session=...)` holds the session with
    an advisory lock on that connection, so the server frees it as soon as the process
    or its connection dies. Listing and deleting: `PostgresSession.list_sessions(dsn)` and
    `PostgresSession.delete_session(dsn, session_id)`. The dsn's password is never shown.
    """

    def __init__(self, session_id: str, dsn: str) -> None:
        super().__init__(session_id)
        self._conn = _connect(dsn)
        # Only where it points is kept: a kept password could end up in a log.
        self._shown = describe_dsn(dsn)
        try:
            with _opening_errors(self._shown):
                _ensure_schema(self._conn)
        except BaseException:
            self._conn.close()
            raise
        self._lease_key = _advisory_key("lease", session_id)

    def __repr__(self) -> str:
        return f"PostgresSession({self.session_id!r}, {self._shown!r})"

    def _errors(self):
        return _store_errors(self._shown)

    def _store_identity(self) -> str:
        return self._shown

    @staticmethod
    def list_sessions(dsn: str) -> list[str]:
        """The ids of the sessions stored in the database, sorted."""
        with contextlib.closing(_connect(dsn)) as conn, _opening_errors(describe_dsn(dsn)):
            if _inspect(conn) == "fresh":
                return []
            return [row[0] for row in conn.execute("SELECT session_id FROM tallwick_sessions ORDER BY session_id")]

    @staticmethod
    def delete_session(dsn: str, session_id: str) -> bool:
        """Removes a session and its messages; False when there was none. SessionBusy
        while a run holds it."""
        check_session_id(session_id)
        with contextlib.closing(_connect(dsn)) as conn, _store_errors(describe_dsn(dsn)):
            if _inspect(conn) == "fresh":
                return False
            with conn.transaction():
                _lock_for_writing(conn, session_id)
                conn.execute("DELETE FROM tallwick_messages WHERE session_id = %s", (session_id,))
                deleted = conn.execute("DELETE FROM tallwick_sessions WHERE session_id = %s", (session_id,))
                return deleted.rowcount > 0

    def _connection(self):
        if self._conn.closed:
            raise SessionStoreError(f"{self!r} is closed")
        return self._conn

    @contextlib.contextmanager
    def _writing(self, finishing: bool = False) -> Iterator[Any]:
        conn = self._connection()
        with self._errors(), conn.transaction():
            if finishing:
                # The result of a call this process ran goes in also while another run
                # holds the session (waiting for it); the version check keeps it safe.
                conn.execute(LOCK_TIMEOUT)
                conn.execute("SELECT pg_advisory_xact_lock(%s)", (_advisory_key("write", self.session_id),))
            else:
                _lock_for_writing(conn, self.session_id)
            yield conn

    def _load_bodies(self) -> list[str]:
        conn = self._connection()
        with self._errors():
            rows = conn.execute("SELECT body FROM tallwick_messages WHERE session_id = %s ORDER BY seq",
                                (self.session_id,)).fetchall()
        return [row[0] for row in rows]

    def _append_bodies(self, bodies: list[str]) -> None:
        with self._writing() as conn:
            self._append_in(conn, bodies)
            _touch(conn, self.session_id)

    def _append_in(self, conn, bodies: list[str]) -> None:
        first = conn.execute("SELECT COALESCE(MAX(seq), -1) + 1 FROM tallwick_messages WHERE session_id = %s",
                             (self.session_id,)).fetchone()[0]
        _insert(conn, self.session_id, first, bodies)

    def _replace_bodies(self, bodies: list[str]) -> None:
        with self._writing() as conn:
            self._replace_in(conn, bodies)
            _touch(conn, self.session_id)

    def _replace_in(self, conn, bodies: list[str]) -> None:
        conn.execute("DELETE FROM tallwick_messages WHERE session_id = %s", (self.session_id,))
        _insert(conn, self.session_id, 0, bodies)

    def _load_pending(self) -> Optional[str]:
        conn = self._connection()
        with self._errors():
            row = conn.execute("SELECT pending FROM tallwick_sessions WHERE session_id = %s",
                               (self.session_id,)).fetchone()
        return None if row is None else row[0]

    def _load_state(self) -> StoredRows:
        conn = self._connection()
        with self._errors(), conn.transaction():
            # One snapshot: the rows, the pending state and the version of one moment.
            conn.execute("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ")
            row = conn.execute("SELECT pending, version, runner, runner_expires FROM tallwick_sessions"
                               " WHERE session_id = %s", (self.session_id,)).fetchone()
            bodies = [body for (body,) in conn.execute(
                "SELECT body FROM tallwick_messages WHERE session_id = %s ORDER BY seq", (self.session_id,))]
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
            conn.execute("UPDATE tallwick_sessions SET pending = %s, runner = %s, runner_expires = %s"
                         " WHERE session_id = %s", (pending, runner, runner_expires, self.session_id))
            return _version(conn, self.session_id)

    def _renew_runner(self, runner: str, expires: float) -> bool:
        # Under the object's lock, so a renewal never lands inside another thread's transaction.
        with self._lock:
            conn = self._connection()
            with self._errors():
                return conn.execute("UPDATE tallwick_sessions SET runner_expires = %s WHERE session_id = %s"
                                    " AND runner = %s", (expires, self.session_id, runner)).rowcount == 1

    def _clear(self) -> None:
        with self._writing() as conn:
            conn.execute("DELETE FROM tallwick_messages WHERE session_id = %s", (self.session_id,))
            conn.execute("UPDATE tallwick_sessions SET updated = now(), pending = NULL, runner = NULL,"
                         " runner_expires = NULL, version = version + 1 WHERE session_id = %s", (self.session_id,))

    def _acquire(self) -> None:
        conn = self._connection()
        with self._errors():
            with conn.transaction():
                conn.execute(LOCK_TIMEOUT)
                # Waiting for the writers' lock first means only another run's lease,
                # never a short write in progress, can make this attempt fail.
                conn.execute("SELECT pg_advisory_xact_lock(%s)", (_advisory_key("write", self.session_id),))
                taken = conn.execute("SELECT pg_try_advisory_lock(%s)", (self._lease_key,)).fetchone()[0]
        if not taken:
            raise SessionBusy(f"session {self.session_id!r} is in use by another run")

    def _release(self) -> None:
        if self._conn.closed or self._conn.broken:
            return  # the server gave the lease up with the connection
        with self._errors():
            self._conn.execute("SELECT pg_advisory_unlock(%s)", (self._lease_key,))

    def _close(self) -> None:
        self._conn.close()
