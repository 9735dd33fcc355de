"""The explorer subagent: answers questions about the code base by reading and searching, never changing."""

from __future__ import annotations

import threading
from typing import Callable, Optional

import tallwick

NAME = "explorer"
DESCRIPTION = ("Explores the project read-only and reports what it found. Give it one question about the code as "
               "the task (where is X handled, which files use Y, how does Z work); it reads files and searches "
               "with Grep and Glob, then answers with file paths and line numbers.")
TOOLS = ("Read", "Grep", "Glob")


class BuiltinCalls:
    """Runs single calls of the built-in tools on a private engine, confined as the main agent's are.

    A subagent has function tools only; these give it the built-in ones' exact
    behaviour: the same workspace confinement and the same ignore rules.
    """

    def __init__(self, workspace: Optional[str]) -> None:
        self._engine = tallwick.Engine(tools=list(TOOLS), workspace=workspace, network=False, respect_gitignore=True)
        self._lock = threading.Lock()

    def __call__(self, name: str, tool_input: dict) -> str:
        with self._lock:
            engine = self._engine
            engine.reset()
            engine.add("user", "(a tool call of the explorer)")
            engine.step([{"type": "tool_use", "id": "explorer-call", "name": name, "input": tool_input}])
            # Failures come back as "Error: ..." text, exactly as the main agent would see them.
            return engine.messages[-1]["content"][0]["content"]

    def tool(self, name: str) -> Callable[..., str]:
        return lambda **tool_input: self(name, tool_input)


def explorer(model: Callable, workspace: Optional[str]) -> tallwick.SubAgent:
    """The subagent, with Read, Grep and Glob; `workspace` None leaves them unconfined."""
    agent = tallwick.SubAgent(DESCRIPTION, model)
    calls = BuiltinCalls(workspace)
    schemas = {schema["name"]: schema for schema in tallwick.default_tools()}
    for name in TOOLS:
        agent.register_tool(calls.tool(name), name, schemas[name]["description"], schemas[name]["input_schema"],
                            read_only=True)
    return agent
