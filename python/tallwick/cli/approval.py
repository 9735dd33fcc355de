"""Asks the person before a tool with side effects runs, from the engine's worker thread through the prompt."""

from __future__ import annotations

import asyncio
from typing import Awaitable, Callable

from tallwick._approval import TerminalApprover

DECLINE = "n"


def approver(answer: Callable[[str], Awaitable[str]], before_asking: Callable[[], None],
             on_interrupt: Callable[[], None], loop: asyncio.AbstractEventLoop) -> TerminalApprover:
    """A TerminalApprover whose questions are asked at the conversation's prompt.

    Tools run in a worker thread while the event loop owns the terminal, so each
    question is handed to the loop and the thread waits for its answer. Ctrl-C at a
    question declines the call and stops the turn.
    """

    async def ask_in_loop(question: str) -> str:
        before_asking()
        try:
            return await answer(question)
        except KeyboardInterrupt:
            on_interrupt()
            return DECLINE

    def ask(question: str) -> str:
        return asyncio.run_coroutine_threadsafe(ask_in_loop(question), loop).result()

    return TerminalApprover(ask=ask)
