"""How the person's lines are read: requests at the prompt and answers to approval questions."""

from __future__ import annotations

import asyncio
import sys
import threading
from pathlib import Path
from typing import Optional

from tallwick._display import visible
from tallwick.cli.screen import PROMPT


def _request_keys():
    """Ctrl-C clears a line being typed, and on an empty line leaves (as Ctrl-D does)."""
    from prompt_toolkit.key_binding import KeyBindings

    keys = KeyBindings()

    @keys.add("c-c")
    def _interrupt(event) -> None:
        buffer = event.app.current_buffer
        if buffer.text:
            buffer.reset()
        else:
            event.app.exit(exception=EOFError())

    return keys


class TerminalInput:
    """Reads at a prompt with line editing, and keeps the requests' history across runs."""

    # A person reads what went wrong and answers at the prompt.
    interactive = True

    def __init__(self, history: Path) -> None:
        from prompt_toolkit import PromptSession
        from prompt_toolkit.history import FileHistory

        self._requests: PromptSession[str] = PromptSession(history=FileHistory(str(history)),
                                                           key_bindings=_request_keys())
        # Answers to approval questions stay out of the history.
        self._answers: PromptSession[str] = PromptSession()

    async def request(self) -> Optional[str]:
        """The next request; None when the person leaves (Ctrl-D, or Ctrl-C on an empty line)."""
        try:
            # SIGINT stays with the conversation's own handler: it cancels running turns.
            return await self._requests.prompt_async(PROMPT, handle_sigint=False)
        except EOFError:
            return None

    async def answer(self, question: str) -> str:
        """The answer to a question; "" at end of input; KeyboardInterrupt on Ctrl-C."""
        try:
            return await self._answers.prompt_async(question, handle_sigint=False)
        except EOFError:
            return ""


def _read_line() -> asyncio.Future:
    """A line of standard input, read in a thread that never keeps the program from ending."""
    loop = asyncio.get_running_loop()
    line: asyncio.Future = loop.create_future()

    def deliver(text: str) -> None:
        if not line.done():
            line.set_result(text)

    def read() -> None:
        text = sys.stdin.readline()
        try:
            loop.call_soon_threadsafe(deliver, text)
        except RuntimeError:
            pass  # the loop has closed: nobody waits for this line any more

    threading.Thread(target=read, name="tallwick-stdin", daemon=True).start()
    return line


class PipedInput:
    """Reads requests and answers line by line when standard input is not a terminal."""

    # A script feeds it: what went wrong only reaches it as the exit status.
    interactive = False

    async def request(self) -> Optional[str]:
        sys.stdout.write(PROMPT)
        sys.stdout.flush()
        line = await _read_line()
        if not line:
            sys.stdout.write("\n")
            return None
        sys.stdout.write(visible(line, lines=True))
        return line.rstrip("\n")

    async def answer(self, question: str) -> str:
        sys.stdout.write(question)
        sys.stdout.flush()
        line = await _read_line()
        sys.stdout.write(visible(line, lines=True) or "\n")
        return line.strip()


def line_input(history: Path):
    """Prompt editing on a terminal; plain lines from a pipe or a file."""
    return TerminalInput(history) if sys.stdin.isatty() and sys.stdout.isatty() else PipedInput()
