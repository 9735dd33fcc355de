"""Soak run: 10,000 steps mixing every kind of tool this build has, watching for leaks.

Prints the resident memory after the first 1,000 steps and at the end (growth must stay
below 5%), and the open descriptors and child processes before and after (they must
return to their starting counts). Exits non-zero when a bound is broken.

Usage: .venv/bin/python bench/soak.py [--steps N]
"""

import argparse
import gc
import http.server
import os
import sys
import tempfile
import threading
import time
from pathlib import Path

import _tallwick

WARM_UP_STEPS = 1_000
MAX_RSS_GROWTH = 0.05
STEPS_PER_CONVERSATION = 40
COMPACT_EVERY = 25


class Counter(_tallwick.ToolBase):
    """A Python ToolBase tool."""

    def name(self):
        return "Counter"

    def description(self):
        return "Counts the words of a text"

    def input_schema(self):
        return {"type": "object", "properties": {"text": {"type": "string"}}, "required": ["text"]}

    def call(self, input_json):
        return str(len(input_json["text"].split()))


def reverse(text: str) -> str:
    return text[::-1]


def fail(reason: str) -> str:
    raise ValueError(reason)


def summarise(messages):
    return f"<result>{len(messages)} messages summarised</result>"


class PageHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"<html><body><p>soak page</p></body></html>"
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def resident_kib():
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise RuntimeError("no VmRSS in /proc/self/status")


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


def child_processes():
    """Children of this process, zombies included (an unreaped child counts)."""
    me = os.getpid()
    count = 0
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = Path(f"/proc/{entry}/stat").read_text()
        except OSError:
            continue
        if int(stat.rsplit(")", 1)[1].split()[1]) == me:
            count += 1
    return count


def resources():
    gc.collect()
    return {"rss_kib": resident_kib(), "fds": open_descriptors(), "children": child_processes()}


class Soak:
    """One engine with every tool kind, and the responses that use them in turn."""

    def __init__(self, workdir: Path, page_url: str):
        self.workdir = workdir
        self.page_url = page_url
        self.engine = _tallwick.Engine(system_prompt="soak")
        self.engine.register_tool(Counter())
        self.engine.register_tool(reverse, "reverse", "Reverses a text")
        self.engine.register_tool(fail, "fail", "Always fails")
        self.subagent = self._add_subagent()
        self.engine.add_mcp_server("clock", [sys.executable, "-m", "mcp_server_time", "--local-timezone", "UTC"])
        self.calls = self._tool_calls()
        self.counts = {"steps": 0, "subagent_steps": 0, "compactions": 0, "tool_calls": 0}
        (workdir / "log.txt").write_text("ping\n")

    def _add_subagent(self):
        subagent = _tallwick.SubAgent("Helper that reverses texts", None)
        subagent.register_tool(reverse, "reverse", "Reverses a text")
        self.engine.add_subagent("Helper", subagent)
        return subagent

    def _tool_calls(self):
        """(name, input) pairs, one per tool kind, used in turn."""
        log = str(self.workdir / "log.txt")
        builtin = [
            ("Read", {"file_path": log}),
            ("Write", {"file_path": str(self.workdir / "out.txt"), "content": "soak output\n" * 20}),
            ("Edit", {"file_path": log, "old_string": "ping", "new_string": "pong", "replace_all": True}),
            ("Edit", {"file_path": log, "old_string": "pong", "new_string": "ping", "replace_all": True}),
            ("Bash", {"command": "echo soak; echo err >&2", "timeout": 10_000}),
            ("Grep", {"pattern": "p[io]ng", "path": str(self.workdir), "output_mode": "content"}),
            ("Glob", {"pattern": "*.txt", "path": str(self.workdir)}),
            ("WebFetch", {"url": self.page_url}),
        ]
        calls = builtin + [
            ("Counter", {"text": "one two three"}),
            ("reverse", {"text": "stressed"}),
            ("fail", {"reason": "on purpose"}),
            ("Nope", {}),
        ]
        calls.append(("get_current_time", {"timezone": "UTC"}))
        calls.append(("Helper", {"task": "reverse something"}))
        return calls

    def response(self, step):
        if step % STEPS_PER_CONVERSATION == STEPS_PER_CONVERSATION - 1:
            return [{"type": "text", "text": f"final answer {step}"}]
        picked = [self.calls[(2 * step + k) % len(self.calls)] for k in range(2)]
        blocks = [{"type": "text", "text": f"step {step}"}]
        blocks += [{"type": "tool_use", "id": f"s{step}-{k}", "name": name, "input": x} for k, (name, x) in enumerate(picked)]
        self.counts["tool_calls"] += len(picked)
        return blocks

    def drive_subagent(self, step):
        if not self.subagent.is_running():
            return
        self.subagent.step([{"type": "tool_use", "id": f"r{step}", "name": "reverse", "input": {"text": "abc"}}])
        self.subagent.step(f"reversed for step {step}")
        self.counts["subagent_steps"] += 2

    def run_step(self, step):
        engine = self.engine
        if engine.done:
            engine.reset()
        engine.step(self.response(step))
        self.counts["steps"] += 1
        self.drive_subagent(step)
        if step % COMPACT_EVERY == COMPACT_EVERY - 1 and not engine.done:
            self.counts["compactions"] += int(engine.maybe_compact(summarise, 1))


def serve_page():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), PageHandler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def report(label, figures):
    print(f"{label:<34} rss {figures['rss_kib']:>8} KiB   fds {figures['fds']:>4}   children {figures['children']:>3}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=10_000)
    steps = parser.parse_args().steps

    server = serve_page()
    with tempfile.TemporaryDirectory() as scratch:
        os.chdir(scratch)
        baseline = resources()
        report("before the engine", baseline)
        soak = Soak(Path(scratch), f"http://127.0.0.1:{server.server_address[1]}/")
        kinds = sorted({name for name, _ in soak.calls})
        print(f"tools in turn: {', '.join(kinds)}")
        with_engine = resources()
        report("engine ready", with_engine)

        started = time.monotonic()
        after_warm_up = with_engine
        for step in range(steps):
            soak.run_step(step)
            if step + 1 == min(WARM_UP_STEPS, steps):
                after_warm_up = resources()
                report(f"after {step + 1} steps", after_warm_up)
        elapsed = time.monotonic() - started
        at_end = resources()
        report(f"after {steps} steps", at_end)
        print(f"{soak.counts} in {elapsed:.1f} s")

        del soak
        released = resources()
        report("engine released", released)
    server.shutdown()
    server.server_close()

    growth = (at_end["rss_kib"] - after_warm_up["rss_kib"]) / after_warm_up["rss_kib"]
    later_steps = max(1, steps - WARM_UP_STEPS)
    per_step = (at_end["rss_kib"] - after_warm_up["rss_kib"]) * 1024 / later_steps
    print(
        f"resident memory growth after the first {WARM_UP_STEPS} steps: {growth:+.2%} "
        f"({per_step:+.1f} bytes per step; bound {MAX_RSS_GROWTH:.0%})"
    )
    broken = []
    if growth >= MAX_RSS_GROWTH:
        broken.append("resident memory grew by 5% or more")
    for key in ("fds", "children"):
        if at_end[key] != with_engine[key]:
            broken.append(f"{key}: {with_engine[key]} while the engine was new, {at_end[key]} at the end")
        if released[key] != baseline[key]:
            broken.append(f"{key}: {baseline[key]} before the engine, {released[key]} after it was released")
    for problem in broken:
        print(f"BOUND BROKEN: {problem}")
    sys.exit(1 if broken else 0)


if __name__ == "__main__":
    main()
