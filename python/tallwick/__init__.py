"""tallwick: a native engine for LLM agent applications.

The classes come from the native module `_tallwick`; this package adds the loop
everyone writes around them (`run`) and adapters for model services
(`tallwick.anthropic`, `tallwick.openai`, imported on demand) and durable
conversations (`SQLiteSession`, `PostgresSession`).
"""

from _tallwick import Compact, Engine, SubAgent, ToolBase, __version__, default_tools, sandbox_available

from tallwick._approval import ASKED_TOOLS, TerminalApprover
from tallwick._run import Event, TurnLimitExceeded, run, with_system
from tallwick.sessions import PostgresSession, Session, SessionBusy, SessionError, SessionStoreError, SQLiteSession

__all__ = [
    "ASKED_TOOLS",
    "Compact",
    "Engine",
    "Event",
    "PostgresSession",
    "SQLiteSession",
    "Session",
    "SessionBusy",
    "SessionError",
    "SessionStoreError",
    "SubAgent",
    "TerminalApprover",
    "ToolBase",
    "TurnLimitExceeded",
    "__version__",
    "default_tools",
    "run",
    "sandbox_available",
    "with_system",
]
