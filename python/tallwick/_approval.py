"""A before_tool hook that asks the person at the terminal before a tool with side effects runs."""

from __future__ import annotations

import json
from typing import Any, Callable, Iterable, Optional

# Tools that change files, run commands or reach the network.
ASKED_TOOLS = frozenset({"Bash", "Write", "Edit", "WebFetch", "WebSearch"})

# The input field that says most about a call of each built-in tool.
_GIST_FIELDS = {"Bash": "command", "Write": "file_path", "Edit": "file_path", "Read": "file_path",
                "WebFetch": "url", "WebSearch": "query", "Grep": "pattern", "Glob": "pattern"}
_GIST_LIMIT = 200


def gist(name: str, tool_input: dict) -> str:
    """One line that tells a person what a tool call is about to do."""
    field = _GIST_FIELDS.get(name)
    text = str(tool_input.get(field)) if field and field in tool_input else json.dumps(tool_input, sort_keys=True)
    text = " ".join(text.split())
    return text if len(text) <= _GIST_LIMIT else text[: _GIST_LIMIT - 1] + "…"


class TerminalApprover:
    """Asks y/N (or a, always) on the terminal before each call of the tools in `tools`.

    Use it as `engine.before_tool = tallwick.TerminalApprover()`. Other tools run without a
    question. "a" approves that tool for the rest of this approver's life. Anything but y or a,
    end of input included, refuses the call, and the model is told that the user declined.
    """

    def __init__(self, tools: Iterable[str] = ASKED_TOOLS, *, ask: Optional[Callable[[str], str]] = None) -> None:
        """tools: the tool names to ask about; ask: prompt -> answer (default: input())."""
        self.tools = set(tools)
        self.always: set[str] = set()
        self._ask = ask or input

    def __call__(self, name: str, tool_input: dict) -> Any:
        if name not in self.tools or name in self.always:
            return None
        try:
            answer = self._ask(f"Allow {name}: {gist(name, tool_input)}? [y/N/a] ").strip().lower()
        except EOFError:
            answer = ""
        if answer in ("a", "always"):
            self.always.add(name)
            return True
        if answer in ("y", "yes"):
            return True
        return "the user declined this call"
