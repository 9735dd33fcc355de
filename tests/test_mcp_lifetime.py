"""Ending an engine's servers: close() and the context manager stop every stdio
server and end every HTTP session at once, once; calls afterwards are refused
with a clear error result."""

import gc
import json
import os
import re
import signal
import subprocess
import sys
import threading

import pytest

from _tallwick import Engine
from mcp_peers import SCRIPTED, call, eventually, live_http, process_alive, recorded, scripted, scripted_http


def start_servers(engine, tmp_path, url):
    pid_file = tmp_path / "pid"
    engine.add_mcp_server("local", scripted("--tools", json.dumps([{"name": "bare"}]), "--pid-file", str(pid_file)))
    engine.add_mcp_server("web", url, tool_prefix="web.")
    return int(pid_file.read_text())


def session_deletes(record):
    return [request["headers"].get("mcp-session-id") for request in recorded(record) if request["method"] == "DELETE"]


@pytest.mark.parametrize("how", ["close", "with"])
def test_closing_stops_stdio_servers_ends_http_sessions_and_refuses_later_calls(tmp_path, how):
    record = tmp_path / "requests.jsonl"
    with scripted_http(record) as url:
        engine = Engine(tools=False)
        if how == "close":
            pid = start_servers(engine, tmp_path, url)
            engine.close()
        else:
            with engine as entered:
                assert entered is engine
                pid = start_servers(engine, tmp_path, url)
                assert process_alive(pid)
        assert not process_alive(pid)
        assert session_deletes(record) == ["session-1"]

        engine.close()  # a second time changes nothing
        assert session_deletes(record) == ["session-1"]
        assert call(engine, "bare", {}) == ("Error (MCP): server 'local' is closed", True)
        assert call(engine, "web.session", {}) == ("Error (MCP): server 'web' is closed", True)
        assert "bare" in engine.tool_names
        with pytest.raises(RuntimeError, match="^Engine is closed$"):
            engine.add_mcp_server("again", scripted())


def test_an_exception_leaving_the_with_block_still_closes_and_is_not_swallowed(tmp_path):
    pid_file = tmp_path / "pid"
    with pytest.raises(KeyError):
        with Engine(tools=False) as engine:
            engine.add_mcp_server("local", scripted("--pid-file", str(pid_file)))
            raise KeyError("boom")
    assert not process_alive(int(pid_file.read_text()))


@pytest.mark.parametrize(
    "server_crashed, ending",
    [(True, "close"), (True, "drop"), (False, "close"), (False, "drop"), (False, "failed-connection")],
    ids=["crashed-closed", "crashed-dropped", "running-closed", "running-dropped", "failed-connection"],
)
@pytest.mark.parametrize("ignores_term", [False, True], ids=["child-ends-on-term", "child-ignores-term"])
def test_a_process_the_server_started_ends_with_the_server(tmp_path, server_crashed, ending, ignores_term):
    child_pid_file = tmp_path / "child"
    options = ["--child-pid-file", str(child_pid_file)] + (["--child-ignores-term"] if ignores_term else [])
    engine = Engine(tools=False)
    if ending == "failed-connection":
        with pytest.raises(RuntimeError, match="^MCP initialize error: "):
            engine.add_mcp_server("local", scripted(*options, "--fail", "initialize"))
    else:
        engine.add_mcp_server("local", scripted(*options))
        if server_crashed:
            assert call(engine, "crash")[1] is True
        assert process_alive(int(child_pid_file.read_text()))
        if ending == "close":
            engine.close()
        else:
            del engine
            gc.collect()
    assert eventually(lambda: not process_alive(int(child_pid_file.read_text())))


def test_closing_from_one_of_the_engines_own_tools_is_refused_as_busy():
    engine = Engine(tools=False)
    engine.register_tool(lambda: engine.close(), "closer", "Closes its own engine")
    assert call(engine, "closer")[0].startswith("Error (Python): RuntimeError: Engine is busy")


def test_http_server_stream_stops_on_close():
    # The SDK server keeps a session's own stream open; closing must end its reader, not leave it behind.
    with live_http() as url:
        before = set(threading.enumerate())
        with Engine(tools=False) as engine:
            engine.add_mcp_server("web", url)
            readers = [thread for thread in set(threading.enumerate()) - before if thread.name == "tallwick-mcp-events"]
            assert readers
        assert not any(thread.is_alive() for thread in readers)


LEFT_OPEN = """
import sys
from _tallwick import Engine

engine = Engine(tools=False)
engine.add_mcp_server("web", sys.argv[1])
engine.add_mcp_server("local", [sys.executable, sys.argv[2]])
if sys.argv[3] == "dropped":
    del engine
print("leaving")
"""


@pytest.mark.parametrize("engine_at_exit", ["alive", "dropped"])
def test_interpreter_leaves_cleanly_with_servers_never_closed(tmp_path, engine_at_exit):
    with live_http() as url:
        finished = subprocess.run(
            [sys.executable, "-c", LEFT_OPEN, url, SCRIPTED, engine_at_exit],
            capture_output=True, text=True, timeout=60,
        )
    assert (finished.returncode, finished.stdout) == (0, "leaving\n"), finished.stderr


LEFT_CONNECTED = """
import sys
from _tallwick import Engine

engine = Engine(tools=False)
engine.add_mcp_server("web", sys.argv[1])
if sys.argv[2] == "sys.exit":
    sys.exit(0)
"""


# The server's own event stream is read on a thread of the module, which the
# interpreter's teardown used to end in the middle of a read (SIGSEGV in most runs).
@pytest.mark.parametrize("ending", ["sys.exit", "end of script"])
def test_leaving_the_interpreter_while_an_http_server_stream_is_read_never_crashes(ending):
    with live_http() as url:
        for _ in range(4):
            finished = subprocess.run([sys.executable, "-c", LEFT_CONNECTED, url, ending],
                                      capture_output=True, text=True, timeout=60)
            assert finished.returncode == 0, finished.stderr


INTERRUPTED_HTTP_CALL = """
import signal, sys, threading, time
from _tallwick import Engine

engine = Engine(tools=False)
engine.add_mcp_server("web", sys.argv[1])
threading.Timer(1.0, lambda: signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)).start()
started = time.monotonic()
try:
    engine.step([{"type": "tool_use", "id": "a", "name": "nap", "input": {"seconds": 30}}])
except KeyboardInterrupt:
    print("KeyboardInterrupt", time.monotonic() - started < 10)
engine.reset()
engine.step([{"type": "tool_use", "id": "b", "name": "nap", "input": {"seconds": 0}}])
print(engine.messages[-1]["content"][0]["content"])
engine.close()
"""


@pytest.mark.parametrize("mode", [[], ["--stateless"]], ids=["event-stream", "json"])
def test_ctrl_c_while_an_http_call_waits_leaves_step_and_the_next_call_works(mode):
    with live_http(*mode) as url:
        finished = subprocess.run(
            [sys.executable, "-c", INTERRUPTED_HTTP_CALL, url], capture_output=True, text=True, timeout=60
        )
    assert finished.stdout == "KeyboardInterrupt True\nawake\n", finished.stderr


# The server sends Ctrl-C just before it answers, so the signal is already
# pending when the answer arrives and the native code goes on to the next call.
# The first Python to run then must be code that can raise: stopping and dropping
# the answered call's stream thread (the only Python on that path) used to run
# the handler where its KeyboardInterrupt was lost, and the step went on.
SIGNAL_BETWEEN_CALLS = """
import os, sys
from _tallwick import Engine

engine = Engine(tools=False)
engine.add_mcp_server("web", sys.argv[1])
try:
    engine.step([
        {"type": "tool_use", "id": "a", "name": "interrupt", "input": {"pid": os.getpid()}},
        {"type": "tool_use", "id": "b", "name": "nap", "input": {"seconds": 30}},
    ])
    print("returned")
except KeyboardInterrupt:
    print("KeyboardInterrupt")
engine.reset()
engine.step([{"type": "tool_use", "id": "c", "name": "nap", "input": {"seconds": 0}}])
print(engine.messages[-1]["content"][0]["content"])
engine.close()
"""


@pytest.mark.parametrize("mode", [[], ["--stateless"]], ids=["event-stream", "json"])
def test_ctrl_c_pending_when_the_next_call_begins_leaves_step(mode):
    with live_http(*mode) as url:
        finished = subprocess.run(
            [sys.executable, "-c", SIGNAL_BETWEEN_CALLS, url], capture_output=True, text=True, timeout=60
        )
    assert finished.stdout == "KeyboardInterrupt\nawake\n", finished.stderr


def pid_recording(pid_file, command):
    """`command` run through a shell that writes its process id to `pid_file` first (exec keeps the id)."""
    return ["sh", "-c", 'echo $$ > "$0"; exec "$@"', str(pid_file), *command]


@pytest.mark.parametrize("ending, how", [("crash", "status 3"), ("SIGKILL", "signal 9")])
def test_calls_to_a_server_that_exited_name_it_and_how_it_ended(tmp_path, ending, how):
    pid_file = tmp_path / "pid"
    engine = Engine(tools=False)
    engine.add_mcp_server("scripted", pid_recording(pid_file, scripted()))
    pid = int(pid_file.read_text())
    if ending == "crash":
        assert call(engine, "crash") == ("Error (MCP): MCP server closed stdout (process may have crashed)", True)
    else:
        os.kill(pid, signal.SIGKILL)
    assert eventually(lambda: not process_alive(pid))
    for _ in range(2):  # every later call says so, none restarts it
        text, is_error = call(engine, "bare")
        assert is_error is True
        assert re.fullmatch(
            r"Error \(MCP\): MCP stdio write error: BrokenPipeError: \[Errno 32\] Broken pipe; "
            rf"server 'scripted' exited \({how}\)", text), text
