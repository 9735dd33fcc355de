"""Where the run loop meets tracing: nothing happens here until tallwick.instrument installs a tracer.

The loop's agent runs are decorated with `traced_run` (the main run) and
`traced_subagent_run`; uninstrumented, a decorated run is the plain generator.
Instrumented, the generator is wrapped by the installed tracer, which sees every
request the run makes: it opens the agent's span around the run and a model
call's span around each CallModel, in the one place both drivers share.
"""

from __future__ import annotations

import functools
from typing import Any, Callable, Optional, Protocol


class RunTracer(Protocol):
    def agent_turns(self, agent: str, model: Callable, turns: Any, delegated_by: Optional[str]) -> Any: ...


# The tracer tallwick.instrument installed, or None.
active: Optional[RunTracer] = None


def traced_run(conversation: Callable[..., Any]) -> Callable[..., Any]:
    """For the main conversation(engine, model, ...): its turns, traced as the agent "main" when instrumented."""

    @functools.wraps(conversation)
    def run(engine: Any, model: Callable, *args: Any, **kwargs: Any) -> Any:
        turns = conversation(engine, model, *args, **kwargs)
        tracer = active
        return turns if tracer is None else tracer.agent_turns("main", model, turns, None)

    return run


def traced_subagent_run(subagent_run: Callable[..., Any]) -> Callable[..., Any]:
    """For a subagent's run(subagent, model, max_turns, name): traced under the call that delegated to it."""

    @functools.wraps(subagent_run)
    def run(subagent: Any, model: Callable, max_turns: int, name: str) -> Any:
        turns = subagent_run(subagent, model, max_turns, name)
        tracer = active
        return turns if tracer is None else tracer.agent_turns(name, model, turns, subagent.tool_use_id)

    return run
