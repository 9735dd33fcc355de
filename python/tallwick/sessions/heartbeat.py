"""A background thread that keeps renewing a lease while its run goes on."""

from __future__ import annotations

import threading
from typing import Callable


class Heartbeat:
    """Calls `renew` every `interval` seconds until stopped or until `renew` returns False
    (the lease is gone). A failing renewal is tried again on the next beat: the lease
    outlives a few missed beats."""

    def __init__(self, renew: Callable[[], bool], interval: float, name: str) -> None:
        self._renew = renew
        self._interval = interval
        self._stopped = threading.Event()
        self._thread = threading.Thread(target=self._beat, name=name, daemon=True)

    def start(self) -> "Heartbeat":
        self._thread.start()
        return self

    def stop(self) -> None:
        self._stopped.set()
        if self._thread.is_alive() and self._thread is not threading.current_thread():
            self._thread.join()

    def _beat(self) -> None:
        while not self._stopped.wait(self._interval):
            try:
                if not self._renew():
                    return
            except Exception:
                continue
