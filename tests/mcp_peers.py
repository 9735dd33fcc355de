"""The MCP peers the MCP tests talk to: where their scripts are, how an HTTP one
is started on a free port of 127.0.0.1, and one step of tool calls through an engine."""

import contextlib
import json
import os
import socket
import subprocess
import sys
import time
from pathlib import Path

SERVERS = Path(__file__).parent / "mcp_servers"
SCRIPTED = str(SERVERS / "scripted_server.py")
SCRIPTED_HTTP = str(SERVERS / "scripted_http_server.py")
LIVE = str(SERVERS / "sdk_live_server.py")
HOSTILE = str(SERVERS / "hostile_server.py")
HOSTILE_HTTP = str(SERVERS / "hostile_http_server.py")


def scripted(*options):
    return [sys.executable, SCRIPTED, *options]


def live_stdio():
    return [sys.executable, LIVE]


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@contextlib.contextmanager
def http_server(command_for_port, seconds=30):
    """Runs the server `command_for_port(port)` starts and yields its /mcp URL once it listens."""
    port = free_port()
    server = subprocess.Popen(command_for_port(port), stdout=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + seconds
        while True:
            if server.poll() is not None:
                raise RuntimeError(f"MCP HTTP server exited with {server.returncode}")
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise RuntimeError("MCP HTTP server did not start listening") from None
                time.sleep(0.05)
        yield f"http://127.0.0.1:{port}/mcp"
    finally:
        server.terminate()
        server.wait()


def live_http(*options):
    return http_server(lambda port: [sys.executable, LIVE, "--http", str(port), *options])


def scripted_http(record, *options):
    return http_server(lambda port: [sys.executable, SCRIPTED_HTTP, str(port), "--record", str(record), *options])


def hostile(*options):
    return [sys.executable, HOSTILE, *options]


def hostile_http():
    return http_server(lambda port: [sys.executable, HOSTILE_HTTP, str(port)])


def run_tools(engine, *calls):
    """Runs one step with a tool_use block per (name, input) and returns its tool_result blocks."""
    blocks = [
        {"type": "tool_use", "id": f"call-{index}", "name": name, "input": arguments}
        for index, (name, arguments) in enumerate(calls)
    ]
    assert engine.step(blocks) is False
    return engine.messages[-1]["content"]


def call(engine, name, arguments=None):
    """(text, is_error) of one tool call."""
    (result,) = run_tools(engine, (name, arguments if arguments is not None else {}))
    return result["content"], result.get("is_error", False)


def recorded(path):
    """The JSON lines a server recorded, or none when it recorded nothing yet."""
    path = Path(path)
    return [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines()] if path.exists() else []


def eventually(condition, seconds=10):
    """Waits for a condition that another process makes true at its own pace."""
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def process_alive(pid):
    """Whether the process runs; one that ended but is not reaped yet (a zombie) does not."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except FileNotFoundError:
        return False
    return stat.rsplit(")", 1)[1].split()[0] != "Z"
