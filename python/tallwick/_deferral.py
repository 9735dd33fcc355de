"""Tool calls that wait for a person: the before_tool answer that defers a call, and the run that pauses on it."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Optional

from tallwick._usage import Usage


@dataclass(frozen=True)
class Defer:
    """Returned by a before_tool hook: the call does not run now but waits in `engine.pending_calls`
    until `engine.resolve(id, ...)` answers it (in this process or, through a session, another).

    `tallwick.DEFER` is the one without a reason; `tallwick.Defer("why")` says why it waits.
    """

    reason: Optional[str] = None

    def __post_init__(self) -> None:
        if self.reason is not None and not isinstance(self.reason, str):
            raise TypeError(f"reason must be a str or None, not {type(self.reason).__name__}")


DEFER = Defer()


@dataclass
class Paused:
    """What `run` and `arun` return instead of an answer when a step ends with calls waiting.

    pending: the calls to answer, as `engine.pending_calls` lists them ({'id', 'name', 'input',
             'reason'}, and 'agent', the subagent's path, for a call of a subagent's run); answer
             each with `engine.resolve(...)`, then go on with
             `run(engine, model, None, resume=True)` (with the same session, when there is one).
    usage:   the tallwick.Usage this run added its token counts to (the one given as usage=,
             else one of this run alone).
    """

    pending: list[dict[str, Any]]
    usage: Usage = field(default_factory=Usage)
