"""Where the run loop meets tracing: nothing happens here until tallwick.instrument installs a tracer.

The loop's agent runs are decorated with `traced_run` (the main run) and
`traced_subagent_run`; uninstrumented, a decorated run is the plain generator.
Instrumented, the generator is wrapped by the installed tracer, which sees every
request the run makes: it opens the agent's span around the run and a model
call's span around each CallModel, in the one place both drivers share.
"""

from __future__ import annotations

import functools
import inspect
from typing import Any, Callable, Optional, Protocol


class RunTracer(Protocol):
    def agent_turns(self, agent: str, model: Callable, turns: Any, delegated_by: Optional[str],
                    conversation_id: Optional[str] = None) -> Any: ...


# The tracer tallwick.instrument installed, or None.
active: Optional[RunTracer] = None


def traced_run(conversation: Callable[..., Any]) -> Callable[..., Any]:
    """For the main conversation(engine, model, ..., sync): its turns, traced as the agent "main" when
    instrumented, with the session's id (the `session_id` of its `sync`) as the conversation's."""
    signature = inspect.signature(conversation)

    @functools.wraps(conversation)
    def run(*args: Any, **kwargs: Any) -> Any:
        turns = conversation(*args, **kwargs)
        tracer = active
        if tracer is None:
            return turns
        given = signature.bind(*args, **kwargs).arguments
        return tracer.agent_turns("main", given["model"], turns, None, getattr(given.get("sync"), "session_id", None))

    return run


def traced_subagent_run(subagent_run: Callable[..., Any]) -> Callable[..., Any]:
    """For a subagent's run(subagent, model, max_turns, name, ...): traced under the call that delegated to it."""

    @functools.wraps(subagent_run)
    def run(subagent: Any, model: Callable, max_turns: int, name: str, *args: Any) -> Any:
        turns = subagent_run(subagent, model, max_turns, name, *args)
        tracer = active
        return turns if tracer is None else tracer.agent_turns(name, model, turns, subagent.tool_use_id)

    return run
