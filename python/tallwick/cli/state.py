"""Where the terminal agent keeps what outlives it: conversations and prompt history, in the user's state folder."""

from __future__ import annotations

import os
import time
from pathlib import Path
from typing import Mapping

import tallwick
from tallwick.cli.errors import Fatal


def state_folder(environ: Mapping[str, str] = os.environ) -> Path:
    """$XDG_STATE_HOME/tallwick, else ~/.local/state/tallwick; made private on first use."""
    base = environ.get("XDG_STATE_HOME", "")
    # A relative XDG path is invalid by the standard and is ignored.
    root = Path(base) if os.path.isabs(base) else Path.home() / ".local" / "state"
    folder = root / "tallwick"
    try:
        folder.mkdir(parents=True, exist_ok=True, mode=0o700)
    except OSError as error:
        raise Fatal(f"Cannot make the state folder {folder} ({error.strerror}): set XDG_STATE_HOME to a "
                    "writable folder and run again.") from None
    return folder


def sessions_file(folder: Path) -> Path:
    return folder / "sessions.db"


def history_file(folder: Path) -> Path:
    return folder / "prompt-history"


def new_session_name(store: Path) -> str:
    """A name for a new conversation, from the time it starts, not yet taken in `store`."""
    taken = set(tallwick.SQLiteSession.list_sessions(store))
    base = time.strftime("%Y-%m-%d-%H%M%S")
    name, count = base, 1
    while name in taken:
        count += 1
        name = f"{base}-{count}"
    return name
