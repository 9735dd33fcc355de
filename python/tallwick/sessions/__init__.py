"""Durable conversations: a run's messages kept in SQLite (one machine) or PostgreSQL (many)."""

from tallwick.sessions.base import Session
from tallwick.sessions.errors import SessionBusy, SessionError, SessionStoreError
from tallwick.sessions.postgres import PostgresSession
from tallwick.sessions.repair import repair_interrupted
from tallwick.sessions.sqlite import SQLiteSession
from tallwick.sessions.sync import SessionSync

__all__ = [
    "PostgresSession",
    "SQLiteSession",
    "Session",
    "SessionBusy",
    "SessionError",
    "SessionStoreError",
    "SessionSync",
    "repair_interrupted",
]
