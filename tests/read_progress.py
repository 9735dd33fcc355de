"""Acting once this process has read so many bytes: a long read or search is then under way."""

import asyncio
import threading
import time


def bytes_read_by_this_process():
    with open("/proc/self/io") as io:
        return int(next(line for line in io if line.startswith("rchar:")).split()[1])


def when_read(amount, action, patience=60):
    """Runs `action` on a Python thread once this process has read `amount` more bytes than now.
    That the thread runs at all shows that the read leaves the interpreter lock to other threads."""
    start = bytes_read_by_this_process()

    def later():
        deadline = time.monotonic() + patience
        while bytes_read_by_this_process() - start < amount and time.monotonic() < deadline:
            time.sleep(0.01)
        action()

    thread = threading.Thread(target=later)
    thread.start()
    return thread


async def cancel_once_read(run, amount, patience=60):
    """Cancels the task `run` once this process has read `amount` more bytes, waits for it to end
    (at most `patience` seconds: a hang guard), and returns how long it took to end."""
    start = bytes_read_by_this_process()
    deadline = time.monotonic() + patience
    while bytes_read_by_this_process() - start < amount:
        assert time.monotonic() < deadline and not run.done(), "the read never started"
        await asyncio.sleep(0.01)
    begin = time.monotonic()
    run.cancel()
    try:
        await asyncio.wait_for(asyncio.shield(run), patience)
    except asyncio.CancelledError:
        return time.monotonic() - begin
    raise AssertionError("the run ended without being cancelled")
