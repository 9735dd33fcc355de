"""Token counts of model calls, per agent and in total."""

from __future__ import annotations

from dataclasses import dataclass, fields
from typing import Any, Callable, Mapping, Optional

# The counts every "usage" event carries, as the service reported them (0 when it did not).
TOKEN_KINDS = ("input_tokens", "output_tokens", "cache_read_tokens", "cache_write_tokens")


def token_counts(reported: Mapping[str, Any]) -> dict[str, int]:
    """The four counts from what a model reported; missing or empty counts are 0."""
    counts = {}
    for kind in TOKEN_KINDS:
        value = reported.get(kind) if isinstance(reported, Mapping) else None
        counts[kind] = int(value) if isinstance(value, (int, float)) and not isinstance(value, bool) else 0
    return counts


@dataclass
class TokenCounts:
    """Summed counts of some model calls."""

    input_tokens: int = 0
    output_tokens: int = 0
    cache_read_tokens: int = 0
    cache_write_tokens: int = 0
    model_calls: int = 0

    def add(self, counts: Mapping[str, int]) -> None:
        for kind in TOKEN_KINDS:
            setattr(self, kind, getattr(self, kind) + counts.get(kind, 0))
        self.model_calls += 1

    def as_dict(self) -> dict[str, int]:
        return {f.name: getattr(self, f.name) for f in fields(self)}


class Usage:
    """What the model calls of one or more runs cost, in tokens.

    Pass one to `run` or `arun` as `usage=`; every "usage" event of the run is added to it,
    so it holds the totals when the run returns (or fails, or is cancelled) and keeps
    adding up over further runs given the same object.

    total:    TokenCounts over all agents.
    by_agent: TokenCounts per agent ("main", or a subagent's name).
    """

    def __init__(self) -> None:
        self.total = TokenCounts()
        self.by_agent: dict[str, TokenCounts] = {}

    def add(self, agent: str, counts: Mapping[str, Any]) -> None:
        counts = token_counts(counts)
        self.total.add(counts)
        self.by_agent.setdefault(agent, TokenCounts()).add(counts)

    def __repr__(self) -> str:
        return f"Usage(total={self.total!r}, by_agent={self.by_agent!r})"


def recording_usage(on_event: Optional[Callable], usage: Optional[Usage]) -> Callable:
    """An event sink that adds "usage" events to `usage`, then hands every event to `on_event`.

    Returns what `on_event` returns, so an async caller can await it.
    """

    def emit(event):
        if usage is not None and event.kind == "usage":
            usage.add(event.agent, event.data)
        return on_event(event) if on_event is not None else None

    return emit
