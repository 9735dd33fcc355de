"""The command line of the terminal agent: its options and what each one means."""

from __future__ import annotations

import argparse
import os
from dataclasses import dataclass
from typing import Optional, Sequence

from tallwick.cli.errors import Fatal

DESCRIPTION = "A coding agent in the terminal: it reads, changes and runs the code of one folder, the workspace."

EPILOG = """\
model: PROVIDER or PROVIDER:NAME, where PROVIDER is anthropic (Messages API), openai
(Chat Completions) or openai-responses (Responses API); for example anthropic,
anthropic:claude-sonnet-4-5, openai:gpt-4.1. Without --model: anthropic when
ANTHROPIC_API_KEY is set, else openai when OPENAI_API_KEY is set. The clients read
their base URL from ANTHROPIC_BASE_URL and OPENAI_BASE_URL.

Every conversation is kept under $XDG_STATE_HOME/tallwick (else ~/.local/state/tallwick);
--session NAME resumes one. Bash, Write, Edit, WebFetch and WebSearch ask y/N/a(lways)
before they run. Ctrl-C stops the agent's turn; Ctrl-C or Ctrl-D at an empty prompt quits.
"""


@dataclass(frozen=True)
class Options:
    model: Optional[str]      # PROVIDER[:NAME]; None: chosen by the API keys that are set
    workspace: str            # an existing folder, as its real path
    session: Optional[str]    # the conversation to resume; None starts a new one
    approve_all: bool         # --yes: no question before any tool
    sandbox: bool             # file tools confined to the workspace, Bash in the kernel sandbox
    network: bool             # web tools and Bash commands may reach the network
    web_private: bool = False  # --web-private: the web tools may reach loopback and private addresses


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="tallwick", description=DESCRIPTION, epilog=EPILOG,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--model", metavar="PROVIDER[:NAME]", help="the model service and model (see below)")
    parser.add_argument("--workspace", metavar="DIR", default=".", help="the folder to work on (default: here)")
    parser.add_argument("--session", metavar="NAME", help="resume the conversation NAME (a new one starts if none)")
    parser.add_argument("--yes", action="store_true", help="run every tool call without asking")
    parser.add_argument("--no-sandbox", action="store_true",
                        help="let file tools leave the workspace and run Bash unconfined")
    parser.add_argument("--offline", action="store_true", help="no network for the web tools and Bash commands")
    parser.add_argument("--web-private", action="store_true",
                        help="let WebFetch and WebSearch reach loopback and private addresses")
    return parser


def workspace_folder(path: str) -> str:
    """The workspace as a real path; Fatal when it is not an existing folder."""
    if not os.path.isdir(path):
        raise Fatal(f"The workspace {path!r} is not a folder: give an existing one with --workspace DIR.")
    return os.path.realpath(path)


def parse_options(argv: Optional[Sequence[str]] = None) -> Options:
    """The options of a command line (argparse ends the program on a malformed one)."""
    args = _parser().parse_args(argv)
    if args.session is not None and not args.session.strip():
        raise Fatal("The session name is empty: give --session a name, such as --session bugfix.")
    return Options(model=args.model, workspace=workspace_folder(args.workspace), session=args.session,
                   approve_all=args.yes, sandbox=not args.no_sandbox, network=not args.offline,
                   web_private=args.web_private)
