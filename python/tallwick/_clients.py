"""The client an adapter is made with, checked when the model callable is made rather than at its first call."""

from __future__ import annotations

import importlib
from typing import Any


def require_client(client: Any, model_name: Any, *, adapter: str, needs: str, library: str, sync_name: str,
                   wants_async: bool) -> None:
    """TypeError when `client` is not the adapter's kind of client (or the sync one for the async
    adapter, or the other way), or `model_name` not a str.

    adapter:    the function, as written by the caller ("tallwick.anthropic.model").
    needs:      the attribute a client of the service has ("messages"): compatible clients of other
                classes (a cloud vendor's build of the same client) are let through by it."""
    service = importlib.import_module(library)  # the caller made a client of it, so it is there
    sync_class, async_class = getattr(service, sync_name), getattr(service, "Async" + sync_name)
    wanted, other = (async_class, sync_class) if wants_async else (sync_class, async_class)
    wanted_name = f"{library}.{wanted.__name__}"
    if isinstance(client, other):
        twin = adapter.rsplit(".", 1)[0] + (".model" if wants_async else ".async_model")
        raise TypeError(f"{adapter} needs an {wanted_name} client, not {type(client).__name__}: use {twin} for it")
    if not isinstance(client, wanted) and not hasattr(client, needs):
        raise TypeError(f"{adapter} needs an {wanted_name} client, not {type(client).__name__} (it has no {needs!r})")
    if not isinstance(model_name, str):
        raise TypeError(f"{adapter}: the model name must be a str, not {type(model_name).__name__}")
