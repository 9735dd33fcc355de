"""tallwick: a native engine for LLM agent applications.

The classes come from the native module `_tallwick`; this package adds the loop
everyone writes around them (`run`, and `arun` for asyncio), its typed events,
token accounting (`Usage`), adapters for model services (`tallwick.anthropic`,
`tallwick.openai`, imported on demand) and durable conversations (`SQLiteSession`,
`PostgresSession`), and traces by the OpenTelemetry GenAI conventions (`instrument`).
"""

from _tallwick import Compact, Engine, SubAgent, ToolBase, __version__, default_tools, sandbox_available, sandbox_report

from tallwick._approval import ASKED_TOOLS, TerminalApprover
from tallwick._arun import arun
from tallwick._blocks import ModelResponseError
from tallwick._deferral import DEFER, Defer, Paused
from tallwick._errors import EngineBusy, McpError, OutputValidationError, PendingCalls, TurnLimitExceeded
from tallwick._events import (AnyEvent, Event, FinalEvent, SubagentDoneEvent, SubagentStartEvent, TextDeltaEvent,
                              TextEvent, ToolCallEvent, ToolResultEvent, UsageEvent, UserEvent)
from tallwick._model_call import AsyncModel, Content, Model
from tallwick._otel import instrument, uninstrument
from tallwick._run import run, with_system
from tallwick.oauth import FileTokenStore, OAuth, OAuthError
from tallwick.sessions import PostgresSession, Session, SessionBusy, SessionError, SessionStoreError, SQLiteSession
from tallwick._usage import TokenCounts, Usage

__all__ = [
    "ASKED_TOOLS",
    "AnyEvent",
    "AsyncModel",
    "Compact",
    "Content",
    "DEFER",
    "Defer",
    "Engine",
    "EngineBusy",
    "Event",
    "FileTokenStore",
    "FinalEvent",
    "McpError",
    "Model",
    "ModelResponseError",
    "OAuth",
    "OAuthError",
    "OutputValidationError",
    "Paused",
    "PendingCalls",
    "PostgresSession",
    "SQLiteSession",
    "Session",
    "SessionBusy",
    "SessionError",
    "SessionStoreError",
    "SubAgent",
    "SubagentDoneEvent",
    "SubagentStartEvent",
    "TerminalApprover",
    "TextDeltaEvent",
    "TextEvent",
    "TokenCounts",
    "ToolBase",
    "ToolCallEvent",
    "ToolResultEvent",
    "TurnLimitExceeded",
    "Usage",
    "UsageEvent",
    "UserEvent",
    "__version__",
    "arun",
    "default_tools",
    "instrument",
    "run",
    "sandbox_available",
    "sandbox_report",
    "uninstrument",
    "with_system",
]
