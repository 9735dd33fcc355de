"""The engine of a terminal conversation: confined to the workspace, asking before side effects, with an explorer."""

from __future__ import annotations

from typing import Callable, Optional

import tallwick
from tallwick.cli import explorer
from tallwick.cli.instructions import system_prompt
from tallwick.cli.options import Options


def coding_engine(options: Options, model: Callable, approver: Optional[Callable]) -> tallwick.Engine:
    """An engine on the options' workspace; `approver` (None: ask nothing) sees every call first."""
    workspace = options.workspace if options.sandbox else None
    engine = tallwick.Engine(
        system_prompt=system_prompt(options.workspace, sandbox=options.sandbox, network=options.network,
                                    approving=approver is not None, explorer=explorer.NAME),
        workspace=workspace, network=options.network, respect_gitignore=True,
        web_private=options.web_private)
    engine.add_subagent(explorer.NAME, explorer.explorer(model))
    engine.before_tool = approver
    return engine
