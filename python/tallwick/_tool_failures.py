"""Exceptions raised by tools and their hooks, told to the application as well as to the model.

The model gets a failing call's error result as before. The application hears of it twice:
a log record on the `tallwick` logger (with the traceback) at once, and the exception
itself on that call's ToolResultEvent from the run that stepped it. The native tool knows its name and input, not its call's id, so the run
pairs the noted failures with its error results by name and input.
"""

from __future__ import annotations

import collections
import json
import logging
import threading
from typing import Any, Optional

logger = logging.getLogger("tallwick")

# Failures nobody claims (steps driven by hand rather than by a run) must not pile up.
_KEPT = 256
_noted: collections.deque = collections.deque(maxlen=_KEPT)
_lock = threading.Lock()


def _key(name: str, arguments: Any) -> tuple[str, str]:
    try:
        text = json.dumps(arguments, sort_keys=True, default=repr)
    except (TypeError, ValueError):
        text = repr(arguments)
    return name, text


def noted(name: str, arguments: Any, error: BaseException, source: str = "tool") -> None:
    """Called by the native module when tool `name` (source "tool"), or a hook around its call
    (source "before_tool" or "after_tool"), raised `error` for `arguments`."""
    raiser = f"tool {name!r}" if source == "tool" else f"{source} hook for tool {name!r}"
    logger.error("%s raised %s: %s", raiser, type(error).__name__, error,
                 exc_info=(type(error), error, error.__traceback__))
    with _lock:
        _noted.append((_key(name, arguments), error))


def claimed(name: Any, arguments: Any) -> Optional[BaseException]:
    """The oldest noted failure of `name` with these arguments, taken off the list; None when there is none."""
    if not isinstance(name, str):
        return None
    key = _key(name, arguments)
    with _lock:
        # The same input first; else the same tool (its arguments may have been converted before the call).
        for same in (lambda noted_key: noted_key == key, lambda noted_key: noted_key[0] == name):
            for index, (noted_key, error) in enumerate(_noted):
                if same(noted_key):
                    del _noted[index]
                    return error
    return None
