"""Async tools and hooks under arun: awaited on the run's event loop while the step waits in its thread.

arun runs each engine step in a worker thread. When a tool or hook of that step
is an `async def` function, the engine hands what it returned to `settle`, which
runs it on the event loop that drives the run and blocks the step's thread until
it is done; the loop goes on serving everything else meanwhile. Outside arun
there is no loop to run it on, and `settle` says so.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import contextlib
import contextvars
import threading
from typing import Any, Awaitable, Iterator, Optional


class LoopBridge:
    """Runs awaitables on one event loop for a step running in another thread; cancels them with the run."""

    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        self.loop = loop
        self._loop_thread = threading.get_ident()
        self._lock = threading.Lock()
        self._running: set[concurrent.futures.Future] = set()
        self._cancelled = False

    def on_loop_thread(self) -> bool:
        return threading.get_ident() == self._loop_thread

    def wait_for(self, awaitable: Awaitable[Any]) -> Any:
        """What awaiting `awaitable` on the loop gives; called from a step's thread."""
        future = asyncio.run_coroutine_threadsafe(_awaited(awaitable), self.loop)
        with self._lock:
            self._running.add(future)
            if self._cancelled:
                future.cancel()
        try:
            return future.result()
        finally:
            with self._lock:
                self._running.discard(future)

    def cancel(self) -> None:
        """Cancels what runs on the loop for the step now, and what it would start later."""
        with self._lock:
            self._cancelled = True
            running = list(self._running)
        for future in running:
            future.cancel()


async def _awaited(awaitable: Awaitable[Any]) -> Any:
    return await awaitable


_bridge: contextvars.ContextVar[Optional[LoopBridge]] = contextvars.ContextVar("tallwick_loop_bridge", default=None)


@contextlib.contextmanager
def bridging(loop: asyncio.AbstractEventLoop) -> Iterator[LoopBridge]:
    """Makes the steps started from this context (asyncio.to_thread copies it) await on `loop`."""
    bridge = LoopBridge(loop)
    token = _bridge.set(bridge)
    try:
        yield bridge
    finally:
        _bridge.reset(token)


def settle(awaitable: Awaitable[Any], what: str) -> Any:
    """Called by the engine with what an async tool or hook returned: its awaited value."""
    bridge = _bridge.get()
    if bridge is None or bridge.on_loop_thread():
        # Waiting on the loop from its own thread would never end.
        close = getattr(awaitable, "close", None)
        if close is not None:
            close()  # never awaited, on purpose: no warning about it
        raise TypeError(f"{what} returned {type(awaitable).__name__} (it is async), which only tallwick.arun "
                        "can await: drive this engine with arun, or make it a plain function")
    return bridge.wait_for(awaitable)
