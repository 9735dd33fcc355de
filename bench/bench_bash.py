"""Bash tool against subprocess.run: start-up latency (small host, host holding 4 GB) and 100 MB of output;
and sandboxed Bash (workspace, with and without network) against plain Bash and against bubblewrap."""

import os
import shutil
import subprocess
import tempfile
import time

import _tallwick

LATENCY_CALLS = 200
OUTPUT_RUNS = 5
BIG_HOST_BYTES = 4 << 30
PAGE = 4096
HUNDRED_MB = "head -c 100000000 /dev/zero"


def bash_output(engine, command):
    """What a developer does with the tool: one step, then the result text."""
    engine.reset()
    engine.step([{"type": "tool_use", "id": "b", "name": "Bash", "input": {"command": command}}])
    return engine.messages[-1]["content"][0]["content"]


def best_seconds(ours, theirs, repeats):
    """Best time of each, the two taking turns so that load from elsewhere hits both alike."""
    samples = ([], [])
    for _ in range(repeats):
        for action, times in zip((ours, theirs), samples):
            start = time.perf_counter()
            action()
            times.append(time.perf_counter() - start)
    return min(samples[0]), min(samples[1])


def latency_row(case, engine):
    ours, theirs = best_seconds(
        lambda: bash_output(engine, "true"), lambda: subprocess.run(["/bin/sh", "-c", "true"]), LATENCY_CALLS
    )
    return {"case": case, "ours_s": ours, "baseline": 'subprocess.run(["/bin/sh", "-c", "true"])', "baseline_s": theirs}


def output_rows():
    """100 MB kept whole, as subprocess.run keeps it, and cut to the default 8 MiB limit."""

    def theirs():
        assert len(subprocess.run(["/bin/sh", "-c", HUNDRED_MB], capture_output=True).stdout) == 100_000_000

    left_out = f"\n[... {100_000_000 - (8 << 20)} bytes of output left out ...]\n"
    rows = []
    for case, engine, length in (
        ("Bash 100 MB of output", _tallwick.Engine(max_output_bytes=1 << 30), 100_000_000),
        ("Bash 100 MB of output, 8 MiB kept (default)", _tallwick.Engine(), (8 << 20) + len(left_out)),
    ):
        def ours():
            assert len(bash_output(engine, HUNDRED_MB)) == length

        ours_s, theirs_s = best_seconds(ours, theirs, OUTPUT_RUNS)
        rows.append({"case": case, "ours_s": ours_s, "baseline": "subprocess.run(..., capture_output=True)",
                     "baseline_s": theirs_s})
    return rows


def sandbox_rows():
    """Start-up of a sandboxed command against the same command unconfined (target: at most 1.5x)."""
    available, reason = _tallwick.sandbox_available()
    if not available:
        return [{"case": "Bash `true`, sandboxed", "ours_s": 0.0, "baseline": "Bash `true`, no sandbox",
                 "baseline_s": 0.0, "note": f"skipped: {reason}"}]
    plain = _tallwick.Engine()
    rows = []
    with tempfile.TemporaryDirectory() as workspace:
        for case, engine in (
            ("Bash `true`, sandboxed (workspace)", _tallwick.Engine(workspace=workspace)),
            ("Bash `true`, sandboxed (workspace, no network)", _tallwick.Engine(workspace=workspace, network=False)),
        ):
            ours, theirs = best_seconds(lambda: bash_output(engine, "true"), lambda: bash_output(plain, "true"),
                                        LATENCY_CALLS)
            rows.append({"case": case, "ours_s": ours, "baseline": "Bash `true`, no sandbox", "baseline_s": theirs})
        rows.append(bubblewrap_row(workspace))
    return rows


def bubblewrap_row(workspace):
    """What an application would otherwise run to confine a command to a folder (target: no slower)."""
    case = "Bash `true`, sandboxed (workspace)"
    bwrap = shutil.which("bwrap")
    # The home folder hidden too, as the sandbox hides the places where secrets live.
    argv = [bwrap, "--ro-bind", "/", "/", "--tmpfs", os.path.expanduser("~"), "--bind", workspace, workspace,
            "--unshare-all", "--die-with-parent", "--new-session", "true"]
    baseline = "bwrap --ro-bind / / --tmpfs ~ --bind WS WS --unshare-all --die-with-parent --new-session true"
    if bwrap is None or subprocess.run(argv).returncode != 0:
        return {"case": case, "ours_s": 0.0, "baseline": baseline, "baseline_s": 0.0,
                "note": "skipped: bubblewrap is not installed or cannot run here"}
    engine = _tallwick.Engine(workspace=workspace)
    ours, theirs = best_seconds(lambda: bash_output(engine, "true"), lambda: subprocess.run(argv), LATENCY_CALLS)
    return {"case": case, "ours_s": ours, "baseline": baseline, "baseline_s": theirs}


def big_host():
    """4 GB allocated and every page written, as a Python host holding much data would."""
    memory = bytearray(BIG_HOST_BYTES)
    memory[::PAGE] = b"\x01" * (BIG_HOST_BYTES // PAGE)
    return memory


def run():
    engine = _tallwick.Engine()
    rows = [latency_row("Bash `true`, small host", engine), *sandbox_rows()]
    memory = big_host()
    try:
        rows.append(latency_row("Bash `true`, host holding 4 GB", engine))
    finally:
        del memory
    rows.extend(output_rows())
    return rows

