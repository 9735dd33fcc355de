"""The arguments of tallwick.run and tallwick.arun, checked before the run changes anything.

A mistaken argument would otherwise surface only after the prompt was added to the
conversation (a model given as a model's name fails at its first call), leaving the
prompt behind for a retry to send twice.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

from tallwick._signature import require_parameters
from tallwick._usage import Usage

# The shape of a model callable, for messages that show what was expected.
MODEL_SHAPE = "a callable model(messages, tools) -> content, such as tallwick.anthropic.model(client, name)"


def check_run_arguments(model: Any, prompt: Any, *, max_turns: Any, subagent_models: Any, on_event: Any,
                        usage: Any, output_retries: Any, resume: Any) -> None:
    """TypeError (ValueError for a number out of range) naming the first argument that is wrong."""
    check_model(model, "the model")
    check_prompt(prompt)
    _check_count(max_turns, "max_turns", least=0)
    _check_count(output_retries, "output_retries", least=0)
    if not isinstance(resume, bool):
        raise TypeError(f"resume must be True or False, not {type(resume).__name__}")
    if subagent_models is not None:
        if not isinstance(subagent_models, Mapping):
            raise TypeError(f"subagent_models must be a dict of subagent name to model, "
                            f"not {type(subagent_models).__name__}")
        for name, subagent_model in subagent_models.items():
            check_model(subagent_model, f"the model for subagent {name!r}")
    if on_event is not None:
        if not callable(on_event):
            raise TypeError(f"on_event must be a callable taking one event, not {type(on_event).__name__} "
                            f"({on_event!r})")
        require_parameters(on_event, ("event",), "on_event")
    if usage is not None and not isinstance(usage, Usage):
        raise TypeError(f"usage must be a tallwick.Usage (or None), not {type(usage).__name__}: "
                        "make one with tallwick.Usage() and read its totals after the run")


def check_model(model: Any, what: str) -> None:
    if not callable(model):
        raise TypeError(f"{what} must be {MODEL_SHAPE}, not {type(model).__name__} ({model!r})")
    require_parameters(model, ("messages", "tools"), what)


def check_prompt(prompt: Any) -> None:
    """A prompt is a str or content blocks (a non-empty list of block dicts, each with its "type")."""
    if prompt is None or isinstance(prompt, str):
        return
    if not isinstance(prompt, list):
        raise TypeError(f"the prompt must be a str or a list of content blocks (dicts), "
                        f"not {type(prompt).__name__} ({prompt!r})")
    if not prompt:
        raise TypeError("the prompt is an empty list: give a str or a list of content blocks (dicts)")
    for block in prompt:
        if not isinstance(block, dict) or not isinstance(block.get("type"), str):
            raise TypeError(f"the prompt's list holds {block!r}: each item must be a content block, a dict with "
                            "its \"type\", such as {\"type\": \"text\", \"text\": \"...\"}")


def _check_count(value: Any, name: str, least: int) -> None:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int, not {type(value).__name__} ({value!r})")
    if value < least:
        raise ValueError(f"{name} must be at least {least}, not {value}")
