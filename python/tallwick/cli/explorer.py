"""The explorer subagent: answers questions about the code base by reading and searching, never changing."""

from __future__ import annotations

from typing import Callable

import tallwick

NAME = "explorer"
DESCRIPTION = ("Explores the project read-only and reports what it found. Give it one question about the code as "
               "the task (where is X handled, which files use Y, how does Z work); it reads files and searches "
               "with Grep and Glob, then answers with file paths and line numbers.")
TOOLS = ("Read", "Grep", "Glob")


def explorer(model: Callable) -> tallwick.SubAgent:
    """The subagent, with the built-in Read, Grep and Glob only. Added to the engine, they take its
    workspace and ignore rules, and a cancel of the engine (Ctrl-C) stops them with the rest."""
    return tallwick.SubAgent(DESCRIPTION, model, tools=list(TOOLS), network=False)
