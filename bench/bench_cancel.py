"""Time from cancelling an arun task to its return, side by side with cancelling an asyncio subprocess.

Two tools that would run long: Bash `sleep 30`, and a Grep over /usr (several gigabytes).
The baseline is what an asyncio application does by hand: the command as an asyncio
subprocess in its own process group, killed when the awaiting task is cancelled.
Usage: python bench/bench_cancel.py   (or through bench/run.py)
"""

import asyncio
import os
import pathlib
import shutil
import signal
import statistics
import sys
import time
import uuid

import tallwick

TREE = "/usr"
REPEAT = 5


def processes_mentioning(text):
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        try:
            if entry.name.isdigit() and text.encode() in (entry / "cmdline").read_bytes():
                found.append(entry.name)
        except OSError:
            pass
    return found


async def until(condition, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise TimeoutError("the work never started")
        await asyncio.sleep(0.005)


async def cancel_and_time(task):
    started = time.perf_counter()
    task.cancel()
    try:
        await task
    except asyncio.CancelledError:
        pass
    return time.perf_counter() - started


async def cancel_arun(tool_name, tool_input, started):
    engine = tallwick.Engine()
    entered = []

    async def model(messages, tools):
        entered.append(True)
        return [{"type": "tool_use", "id": "t1", "name": tool_name, "input": tool_input}]

    task = asyncio.ensure_future(tallwick.arun(engine, model, "go"))
    await until(lambda: started(entered))
    took = await cancel_and_time(task)
    result = engine.messages[-1]["content"][0]["content"]
    assert result == "Error: Cancelled", result
    return took


async def cancel_subprocess(argv, started):
    async def work():
        process = await asyncio.create_subprocess_exec(*argv, stdout=asyncio.subprocess.DEVNULL,
                                                       stderr=asyncio.subprocess.DEVNULL, start_new_session=True)
        try:
            await process.wait()
        except asyncio.CancelledError:
            os.killpg(process.pid, signal.SIGKILL)
            await process.wait()
            raise

    task = asyncio.ensure_future(work())
    await until(started)
    return await cancel_and_time(task)


def median_of(make_measure):
    return statistics.median(asyncio.run(make_measure()) for _ in range(REPEAT))


def bash_row():
    def ours():
        marker = str(uuid.uuid4().int)[:9]
        return cancel_arun("Bash", {"command": f"sleep 30.{marker} && echo {marker}"},
                           lambda entered: processes_mentioning(f"sleep 30.{marker}"))

    def theirs():
        marker = str(uuid.uuid4().int)[:9]
        return cancel_subprocess(["sh", "-c", f"sleep 30.{marker} && echo {marker}"],
                                 lambda: processes_mentioning(f"sleep 30.{marker}"))

    return {"case": "cancel arun: Bash sleep 30", "ours_s": median_of(ours),
            "baseline": "asyncio subprocess + killpg", "baseline_s": median_of(theirs),
            "note": f"median of {REPEAT}, cancel to return"}


def grep_row():
    # Cancelled a moment after it starts walking, well before the walk could end.
    def ours():
        begun = []

        def started(entered):
            if entered and not begun:
                begun.append(time.monotonic())
            return bool(begun) and time.monotonic() - begun[0] > 0.2

        return cancel_arun("Grep", {"pattern": "no such words here at all", "path": TREE,
                                    "output_mode": "count", "head_limit": 0}, started)

    def theirs():
        begun = time.monotonic()
        rg = shutil.which("rg")
        argv = [rg, "-j1", "--no-ignore", "--hidden", "-c", "no such words here at all", TREE] if rg else \
            ["grep", "-r", "-c", "no such words here at all", TREE]
        return cancel_subprocess(argv, lambda: time.monotonic() - begun > 0.2)

    baseline = "rg -j1 subprocess + killpg" if shutil.which("rg") else "grep -r subprocess + killpg"
    return {"case": f"cancel arun: Grep over {TREE}", "ours_s": median_of(ours), "baseline": baseline,
            "baseline_s": median_of(theirs), "note": f"median of {REPEAT}, cancel to return"}


def run():
    return [bash_row(), grep_row()]


if __name__ == "__main__":
    for row in run():
        print(f"{row['case']:<32} tallwick {row['ours_s'] * 1e3:8.2f} ms   "
              f"{row['baseline']:<28} {row['baseline_s'] * 1e3:8.2f} ms   ({row['note']})", file=sys.stdout)
