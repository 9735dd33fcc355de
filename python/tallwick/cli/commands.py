"""The slash commands of the terminal agent and their help."""

from __future__ import annotations

from typing import Any, Callable, NamedTuple


class Command(NamedTuple):
    help: str
    run: Callable[[Any], Any]   # chat -> None or an awaitable


COMMANDS = {
    "/help": Command("show the commands and keys", lambda chat: show_help(chat)),
    "/usage": Command("show the tokens used since tallwick started, per agent", lambda chat: chat.show_usage()),
    "/compact": Command("replace the conversation with a summary, freeing the model's context",
                        lambda chat: chat.compact()),
    "/reset": Command("forget the conversation and start afresh (same session)", lambda chat: chat.reset()),
    "/exit": Command("leave; the conversation stays in its session", lambda chat: chat.leave()),
}

KEYS = [
    ("Ctrl-C", "stop the agent's turn (and the tool it runs); on an empty prompt, leave"),
    ("Ctrl-D", "leave, on an empty prompt"),
    ("Up, Down", "earlier requests"),
]


def show_help(chat) -> None:
    for name, command in COMMANDS.items():
        chat.screen.notice(f"{name:<10} {command.help}")
    for keys, meaning in KEYS:
        chat.screen.notice(f"{keys:<10} {meaning}")
    chat.screen.notice("At an approval question: y runs the call, a (always) runs this tool from now on "
                       "in this conversation, anything else declines.")


async def run_command(chat, line: str) -> None:
    name = line.split()[0].lower()
    command = COMMANDS.get(name)
    if command is None:
        chat.screen.error(f"Unknown command {name}: /help lists the commands.")
        return
    result = command.run(chat)
    if hasattr(result, "__await__"):
        await result
