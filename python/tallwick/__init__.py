"""tallwick: a native engine for LLM agent applications.

The classes come from the native module `_tallwick`; this package adds the loop
everyone writes around them (`run`) and adapters for model services
(`tallwick.anthropic`, `tallwick.openai`, imported on demand).
"""

from _tallwick import Compact, Engine, SubAgent, ToolBase, __version__, default_tools

from tallwick._approval import ASKED_TOOLS, TerminalApprover
from tallwick._run import Event, TurnLimitExceeded, run, with_system

__all__ = [
    "ASKED_TOOLS",
    "Compact",
    "Engine",
    "Event",
    "SubAgent",
    "TerminalApprover",
    "ToolBase",
    "TurnLimitExceeded",
    "__version__",
    "default_tools",
    "run",
    "with_system",
]
