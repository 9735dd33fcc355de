"""Asks the person before a tool with side effects runs, from the engine's worker thread through the prompt."""

from __future__ import annotations

import asyncio
from typing import Awaitable, Callable, Optional

from tallwick._approval import TerminalApprover

DECLINE = "n"


def approver(answer: Callable[[str], Awaitable[str]], show_above: Callable[[str], None],
             on_interrupt: Callable[[], None], loop: asyncio.AbstractEventLoop,
             workspace: Optional[str] = None) -> TerminalApprover:
    """A TerminalApprover whose questions are asked at the conversation's prompt.

    Tools run in a worker thread while the event loop owns the terminal, so each
    question is handed to the loop and the thread waits for its answer. What the
    question shows of the call (a long command, a diff) goes on the screen by
    `show_above`, in full; only its last line is the prompt. Ctrl-C at a question
    declines the call and stops the turn. `workspace`: see TerminalApprover.
    """

    async def ask_in_loop(question: str) -> str:
        above, _, last = question.rpartition("\n")
        show_above(above)
        try:
            return await answer(last)
        except KeyboardInterrupt:
            on_interrupt()
            return DECLINE

    def ask(question: str) -> str:
        return asyncio.run_coroutine_threadsafe(ask_in_loop(question), loop).result()

    return TerminalApprover(ask=ask, workspace=workspace)
