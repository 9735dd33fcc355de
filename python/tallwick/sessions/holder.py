"""Who holds a lease, and whether that holder is still alive."""

from __future__ import annotations

import os
import socket
import time
import uuid
from dataclasses import dataclass
from typing import Optional

# Every holder keeps renewing its lease's expiry. A holder on this machine also loses
# it at once when its process ends; one elsewhere (another host, or another PID
# namespace sharing the file) is judged by the expiry alone.
LEASE_SECONDS = 30.0


def _read(path: str) -> str:
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return ""


def _pid_namespace() -> str:
    try:
        return str(os.stat("/proc/self/ns/pid").st_ino)
    except OSError:
        return ""


def machine_identity() -> str:
    """Equal for two processes exactly when their process ids can be compared."""
    return "/".join([socket.gethostname(), _read("/proc/sys/kernel/random/boot_id"), _pid_namespace()])


def process_start(pid: int) -> str:
    """The process's start time in clock ticks since boot ("" when unknown), so a
    reused process id is not mistaken for the holder."""
    stat = _read(f"/proc/{pid}/stat")
    fields = stat.rpartition(")")[2].split()
    return fields[19] if len(fields) > 19 else ""


def _is_zombie(pid: int) -> bool:
    fields = _read(f"/proc/{pid}/stat").rpartition(")")[2].split()
    return bool(fields) and fields[0] in ("Z", "X")


def process_alive(pid: int, started: str) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    if _is_zombie(pid):
        return False
    return not started or process_start(pid) in ("", started)


@dataclass(frozen=True)
class Holder:
    token: str
    machine: str
    pid: int
    started: str

    @classmethod
    def this_process(cls) -> "Holder":
        pid = os.getpid()
        return cls(uuid.uuid4().hex, machine_identity(), pid, process_start(pid))

    def describe(self) -> str:
        return f"process {self.pid} on {self.machine.split('/')[0] or 'another machine'}"


def holder_alive(holder: Holder, expires: float, now: Optional[float] = None) -> bool:
    # The expiry counts on this machine too: a live process whose lease could not be
    # given up (its store's disk was full, say) has stopped renewing it.
    if expires <= (time.time() if now is None else now):
        return False
    return holder.machine != machine_identity() or process_alive(holder.pid, holder.started)
