"""What a model callable tells tracing about itself and about each answer.

The adapters mark the callables they make with the service and the model they
ask (`identified`), and note each response's model, id and finish reasons while
a traced model call is under way (`note_response`). Nothing here needs
OpenTelemetry, and outside a traced call noting costs one context variable read.
"""

from __future__ import annotations

import contextlib
import contextvars
from dataclasses import dataclass, field
from typing import Any, Callable, Iterable, Iterator, Mapping, Optional, TypeVar

Call = TypeVar("Call", bound=Callable)


@dataclass(frozen=True)
class ModelIdentity:
    """provider: the service (gen_ai.provider.name, e.g. "anthropic", "openai"); model: the model asked for.

    input_tokens_include_cache: whether the service's input count already holds the
    tokens read from or written to its prompt cache (OpenAI's does, Anthropic's does not).
    """

    provider: str
    model: str
    input_tokens_include_cache: bool = True


def identified(call: Call, provider: str, model: str, *, input_tokens_include_cache: bool = True) -> Call:
    """`call`, marked as a callable asking `provider` for `model`."""
    call._tallwick_model_identity = ModelIdentity(provider, model, input_tokens_include_cache)  # type: ignore[attr-defined]
    return call


def identity_of(model: Any) -> Optional[ModelIdentity]:
    """The identity marked on a callable, or on the object whose method it is."""
    identity = getattr(model, "_tallwick_model_identity", None)
    if identity is None:
        identity = getattr(getattr(model, "__self__", None), "_tallwick_model_identity", None)
    return identity if isinstance(identity, ModelIdentity) else None


@dataclass
class ModelCallNotes:
    """What one model call reported about its answer."""

    usage: Optional[Mapping[str, Any]] = None
    response_model: Optional[str] = None
    response_id: Optional[str] = None
    finish_reasons: list[str] = field(default_factory=list)


_current_call: contextvars.ContextVar[Optional[ModelCallNotes]] = contextvars.ContextVar("tallwick_model_call",
                                                                                         default=None)


@contextlib.contextmanager
def noting_model_call() -> Iterator[ModelCallNotes]:
    """Collects what the model called meanwhile (in this context and those copied from it) notes."""
    notes = ModelCallNotes()
    token = _current_call.set(notes)
    try:
        yield notes
    finally:
        _current_call.reset(token)


def note_usage(counts: Mapping[str, Any]) -> None:
    notes = _current_call.get()
    if notes is not None:
        notes.usage = counts


def note_response(model: Any = None, response_id: Any = None, finish_reasons: Iterable[Any] = ()) -> None:
    """For adapters: the answering model, the response's id and why it ended, as the service said."""
    notes = _current_call.get()
    if notes is None:
        return
    if isinstance(model, str) and model:
        notes.response_model = model
    if isinstance(response_id, str) and response_id:
        notes.response_id = response_id
    notes.finish_reasons = [str(reason) for reason in finish_reasons if reason]
