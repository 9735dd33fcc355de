"""tallwick: a native engine for LLM agent applications.

The classes come from the native module `_tallwick`; this package adds the loop
everyone writes around them (`run`) and adapters for model services
(`tallwick.anthropic`, `tallwick.openai`, imported on demand).
"""

from _tallwick import Compact, Engine, SubAgent, ToolBase, __version__, default_tools, sandbox_available

from tallwick._run import Event, TurnLimitExceeded, run, with_system

__all__ = [
    "Compact",
    "Engine",
    "Event",
    "SubAgent",
    "ToolBase",
    "TurnLimitExceeded",
    "__version__",
    "default_tools",
    "run",
    "sandbox_available",
    "with_system",
]
