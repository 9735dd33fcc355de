"""The conversation at the terminal: read a request, run the agent's turn, let Ctrl-C stop it, repeat."""

from __future__ import annotations

import asyncio
import signal
from typing import Any, Awaitable, Optional

import tallwick
from tallwick.cli import compaction
from tallwick.cli.commands import run_command
from tallwick.cli.errors import Fatal
from tallwick.cli.screen import Screen
from tallwick.cli.service import Service
from tallwick.cli.transcript import replayed_events

# Model calls one request may take before the agent stops to let the person steer.
MODEL_CALLS_PER_TURN = 100


class Chat:
    """One conversation, kept in `session`, driven from the terminal.

    The session holds the conversation: each turn loads it into the engine and
    stores every message as it comes, so a crash loses at most what was in flight.
    """

    def __init__(self, engine: tallwick.Engine, service: Service, session: tallwick.Session,
                 screen: Screen, reader: Any, approver: Optional[tallwick.TerminalApprover]) -> None:
        self.engine = engine
        self.service = service
        self.session = session
        self.screen = screen
        self.reader = reader
        self.usage = tallwick.Usage()
        self.approver = approver
        self._work: Optional[asyncio.Future] = None
        self._leaving = False

    # --- the loop -----------------------------------------------------------------

    async def run(self) -> None:
        loop = asyncio.get_running_loop()
        loop.add_signal_handler(signal.SIGINT, self._ctrl_c)
        for hang_up in (signal.SIGTERM, signal.SIGHUP):
            loop.add_signal_handler(hang_up, self.leave)
        try:
            self.show_earlier_conversation()
            while not self._leaving:
                await self._next_request()
        finally:
            for handled in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
                loop.remove_signal_handler(handled)

    async def _next_request(self) -> None:
        line = await self._stoppable(self.reader.request())
        if line is None:
            self._leaving = True
            return
        line = line.strip()
        if line.startswith("/"):
            await self._command(line)
        elif line:
            await self._stoppable(self._turn(line), "Stopped.")
            self.screen.gap()

    async def _command(self, line: str) -> None:
        try:
            await run_command(self, line)
        except tallwick.SessionError as error:
            self.screen.error(f"The conversation could not be stored: {error}")

    def show_earlier_conversation(self) -> None:
        earlier = self.session.messages()
        if earlier:
            self.screen.notice(f"Resuming session {self.session.session_id} ({len(earlier)} messages):")
            for event in replayed_events(earlier):
                self.screen.show(event)
            self.screen.gap()

    # --- stopping -----------------------------------------------------------------

    def _ctrl_c(self) -> None:
        self.screen.typed_over()
        self.interrupt()

    def interrupt(self) -> None:
        """Ctrl-C: stops what runs now (a turn, a compaction, or waiting for piped input)."""
        if self._work is not None and not self._work.done():
            self._work.cancel()

    def leave(self) -> None:
        self._leaving = True
        self.interrupt()

    async def _stoppable(self, work: Awaitable, stopped_notice: Optional[str] = None) -> Any:
        """Runs `work` so that Ctrl-C cancels it; None when it was cancelled."""
        self._work = asyncio.ensure_future(work)
        try:
            return await self._work
        except asyncio.CancelledError:
            conversation = asyncio.current_task()
            if conversation is not None and conversation.cancelling():
                raise  # the conversation itself is being cancelled, not just this work
            if stopped_notice:
                self.screen.notice(stopped_notice)
            return None
        finally:
            self._work = None

    # --- turns ----------------------------------------------------------------------

    async def _turn(self, request: str) -> None:
        await self._compact_when_large()
        # The session holds the conversation; arun loads it into an empty engine.
        self.engine.reset()
        await self._with_service(tallwick.arun(
            self.engine, self.service.model, request, max_turns=MODEL_CALLS_PER_TURN,
            on_event=self._show_live, usage=self.usage, session=self.session))

    def _show_live(self, event: tallwick.Event) -> None:
        if event.kind != "user":  # the request is on the screen already, where it was typed
            self.screen.show(event)

    async def _with_service(self, work: Awaitable) -> Any:
        """Awaits model work; a failure of the model service is shown in one line and the prompt comes
        back, the conversation kept. Fed by a script, one only the set-up can put right ends the program."""
        try:
            return await work
        except tallwick.TurnLimitExceeded:
            self.screen.error(f"The agent made {MODEL_CALLS_PER_TURN} model calls without finishing; "
                              "say how to go on, or ask it to continue.")
        except tallwick.SessionError as error:
            self.screen.error(f"The conversation could not be stored: {error}")
        except Fatal:
            raise
        except Exception as error:
            fatal = self.service.fatal_message(error)
            if fatal is not None and not self.reader.interactive:
                raise Fatal(fatal) from None
            self.screen.error(self.service.describe(error))
        return None

    # --- commands -------------------------------------------------------------------

    async def compact(self) -> None:
        messages = self.session.messages()
        if not messages:
            self.screen.notice("Nothing to compact yet.")
            return
        self.screen.notice("Summarising the conversation…")
        replaced = await self._stoppable(self._with_service(self._summarised(messages)), "Compaction stopped.")
        if replaced:
            self._replace_conversation(replaced)
            self.screen.notice(f"Compacted {len(messages)} messages into a summary.")

    def _replace_conversation(self, messages: list) -> None:
        self.session.replace(messages)
        self.engine.reset()  # it held the long conversation; the next turn loads the summary

    async def _summarised(self, messages: list) -> list:
        return await compaction.summarised(self.service.model, messages,
                                           on_usage=lambda counts: self.usage.add("compaction", counts))

    async def _compact_when_large(self) -> None:
        if compaction.too_large(self.engine.messages):
            self.screen.notice("The conversation is getting long: summarising it first.")
            replaced = await self._with_service(self._summarised(self.session.messages()))
            if replaced:
                self._replace_conversation(replaced)

    def reset(self) -> None:
        self.session.clear()
        self.engine.reset()
        if self.approver is not None:
            self.approver.always.clear()
        self.screen.notice("Started a fresh conversation.")

    def show_usage(self) -> None:
        self.screen.usage(self.usage, "since tallwick started")
