"""The `tallwick` command: set up the conversation from the command line, run it, and say clearly why not."""

from __future__ import annotations

import asyncio
import os
import sys
from typing import Optional, Sequence

import tallwick
from tallwick._display import visible
from tallwick.cli.agent import coding_engine
from tallwick.cli.approval import approver
from tallwick.cli.chat import Chat
from tallwick.cli.errors import Fatal
from tallwick.cli.line_input import line_input
from tallwick.cli.options import Options, parse_options
from tallwick.cli.screen import Screen
from tallwick.cli.service import Service, choose_model
from tallwick.cli.state import history_file, new_session_name, sessions_file, state_folder
from tallwick.cli.telemetry import start_telemetry

EXIT_SET_UP = 2


def _open_session(options: Options) -> tallwick.SQLiteSession:
    store = sessions_file(state_folder())
    name = options.session if options.session is not None else new_session_name(store)
    try:
        return tallwick.SQLiteSession(name, store)
    except tallwick.SessionError as error:
        raise Fatal(f"The conversation store cannot be opened ({error}): move {store} aside and run again.") from None


def _welcome(screen: Screen, options: Options, service: Service, session: tallwick.Session,
             telemetry_note: Optional[str]) -> None:
    confinement = "sandboxed" if options.sandbox else "not sandboxed"
    network = "network on" if options.network else "offline"
    screen.notice(f"tallwick · {service.choice.label} · {options.workspace} ({confinement}, {network})")
    screen.notice(f"Session {session.session_id}: resume it with tallwick --session {session.session_id}")
    screen.notice("/help lists the commands; Ctrl-C stops the agent, Ctrl-D leaves.")
    if telemetry_note:
        screen.notice(telemetry_note)
    available, why = tallwick.sandbox_available()
    if options.sandbox and not available:
        screen.error(f"Bash cannot run here: the kernel sandbox is unavailable ({why}); "
                     "--no-sandbox runs commands unconfined.")


async def _converse(options: Options, service: Service, session: tallwick.Session,
                    telemetry_note: Optional[str]) -> None:
    screen = Screen()
    reader = line_input(history_file(state_folder()))
    asker = None
    if not options.approve_all:
        # Ctrl-C at a question stops the turn of the chat made just below.
        asker = approver(reader.answer, screen.above_question, lambda: chat.interrupt(), asyncio.get_running_loop(),
                         workspace=options.workspace if options.sandbox else None)
    chat = Chat(coding_engine(options, service.model, asker), service, session, screen, reader, asker)
    _welcome(screen, options, service, session, telemetry_note)
    await chat.run()


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Runs the terminal agent; 0 when the person leaves, 2 when the set-up needs fixing first."""
    try:
        options = parse_options(argv)
        service = Service(choose_model(options.model))
        os.chdir(options.workspace)
        telemetry = start_telemetry(os.environ)
        try:
            with _open_session(options) as session:
                asyncio.run(_converse(options, service, session, telemetry.note))
        finally:
            telemetry.stop()
    except Fatal as problem:
        print(f"tallwick: {visible(str(problem), lines=True)}", file=sys.stderr)
        return EXIT_SET_UP
    except KeyboardInterrupt:
        return 130
    return 0
