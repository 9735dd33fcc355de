"""MCP servers as tool sources, against real peers: servers built with the official
SDK over stdio and streamable HTTP, the published time server, and a scripted
stdio server for the misbehaviour the SDK never shows."""

import gc
import json
import re
import subprocess
import sys

import pytest

from _tallwick import Engine
from mcp_peers import SCRIPTED, SERVERS, free_port, process_alive, run_tools, scripted
from mcp_peers import http_server as serve_http

SDK_SERVER = str(SERVERS / "sdk_server.py")

DEFAULT_SCHEMA = {"type": "object", "properties": {}, "required": []}


def sdk_stdio(name):
    return [sys.executable, SDK_SERVER, name]


def run_tool(engine, name, arguments=None):
    (result,) = run_tools(engine, (name, arguments if arguments is not None else {}))
    return result


def text_and_flag(result):
    return result["content"], result.get("is_error", False)


@pytest.fixture(scope="module")
def sdk_engine():
    engine = Engine(tools=False)
    engine.add_mcp_server("one", sdk_stdio("one"))
    return engine


@pytest.fixture(scope="module", params=["stateful", "stateless"])
def http_server(request):
    """(mode, url) of an SDK server on streamable HTTP: event-stream answers and
    sessions when stateful, JSON answers and no session when stateless."""
    mode = ["--stateless"] if request.param == "stateless" else []
    with serve_http(lambda port: [sys.executable, SDK_SERVER, "web", "--http", str(port), *mode]) as url:
        yield request.param, url


# --- handshake and listing ------------------------------------------------------


def test_sdk_tools_are_listed_in_server_order_with_their_schemas(sdk_engine):
    assert sdk_engine.tool_names == ["echo", "whoami", "pieces", "picture", "refuse", "reject", "chatty"]
    echo = sdk_engine.tool_schemas()[0]
    assert echo["name"] == "echo"
    assert echo["description"] == "Echo the text back."
    assert echo["input_schema"]["properties"]["text"]["type"] == "string"
    assert echo["input_schema"]["required"] == ["text"]


def test_engine_with_builtins_lists_mcp_tools_last():
    engine = Engine()
    before = engine.tool_names
    engine.add_mcp_server("scripted", scripted("--tools", json.dumps([{"name": "bare"}])))
    assert engine.tool_names == before + ["bare"]
    assert engine.tool_schemas()[-1] == {"name": "bare", "description": "", "input_schema": DEFAULT_SCHEMA}
    assert engine.tool_schemas(include_builtins=False) == [engine.tool_schemas()[-1]]


# --- tool calls ---------------------------------------------------------------


@pytest.mark.parametrize(
    "tool, arguments, expected",
    [
        ("echo", {"text": "h\u00e9llo \u2713"}, ("h\u00e9llo \u2713", False)),
        ("pieces", {}, ("alphabeta", False)),
        ("refuse", {"reason": "no way"}, ("Error executing tool refuse: no way", True)),
        (
            "reject",
            {},
            ('Error (MCP): MCP tools/call error: {"code":-32000,"message":"rejected on purpose"}', True),
        ),
    ],
    ids=["text", "several-items-joined", "isError", "error-answer"],
)
def test_sdk_call_results(sdk_engine, tool, arguments, expected):
    assert text_and_flag(run_tool(sdk_engine, tool, arguments)) == expected


def test_result_without_text_is_the_whole_result_serialised(sdk_engine):
    text, is_error = text_and_flag(run_tool(sdk_engine, "picture"))
    result = json.loads(text)
    assert result["content"] == [{"type": "image", "data": "iVBORw==", "mimeType": "image/png"}]
    assert text == json.dumps(result, separators=(",", ":"), sort_keys=True, ensure_ascii=False)
    assert is_error is False


def test_sdk_server_notifies_pings_and_asks_during_a_call(sdk_engine):
    # The server logs, pings and asks for roots before it answers; each answer
    # still reaches its own request, here and in the call after it.
    assert text_and_flag(run_tool(sdk_engine, "chatty", {"n": 5})) == ("done 5, roots refused with -32601", False)
    assert text_and_flag(run_tool(sdk_engine, "echo", {"text": "next"})) == ("next", False)


def test_server_messages_before_an_answer_are_skipped_or_replied_on_stdin():
    engine = Engine(tools=False)
    engine.add_mcp_server("scripted", scripted())
    text, is_error = text_and_flag(run_tool(engine, "converse"))
    assert text == (
        '{"id":"p-1","jsonrpc":"2.0","result":{}}\n'
        '{"error":{"code":-32601,"message":"Method not found"},"id":7,"jsonrpc":"2.0"}'
    )
    assert is_error is False


def test_answer_without_result_is_an_empty_object():
    engine = Engine(tools=False)
    engine.add_mcp_server("scripted", scripted())
    assert text_and_flag(run_tool(engine, "resultless")) == ("{}", False)


def test_wire_text_and_ids_one_two_three(tmp_path):
    record = tmp_path / "traffic.jsonl"
    engine = Engine(tools=False)
    engine.add_mcp_server("scripted", scripted("--record", str(record)))
    assert text_and_flag(run_tool(engine, "bare", {"b": [], "a": "\u00e9"})) == ('{"a": "\\u00e9", "b": []}', False)
    run_tool(engine, "bare", {})
    assert record.read_text(encoding="utf-8").splitlines() == [
        '{"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},'
        '"clientInfo":{"name":"tallwick","version":"0.1.0"},"protocolVersion":"2025-11-25"}}',
        '{"jsonrpc":"2.0","method":"notifications/initialized"}',
        '{"id":2,"jsonrpc":"2.0","method":"tools/list"}',
        '{"id":3,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"a":"\u00e9","b":[]},"name":"bare"}}',
        '{"id":4,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{},"name":"bare"}}',
    ]


def test_published_time_server_converts_a_time():
    engine = Engine(tools=False)
    engine.add_mcp_server("time", [sys.executable, "-m", "mcp_server_time", "--local-timezone", "UTC"])
    assert "convert_time" in engine.tool_names
    text, is_error = text_and_flag(
        run_tool(engine, "convert_time", {"source_timezone": "UTC", "time": "12:00", "target_timezone": "Asia/Tokyo"})
    )
    answer = json.loads(text)
    assert answer["target"]["datetime"].endswith("T21:00:00+09:00")
    assert answer["time_difference"] == "+9.0h"
    assert is_error is False


# --- servers that fail ------------------------------------------------------------


def test_server_dying_mid_call_fails_only_its_own_tools():
    engine = Engine(tools=False)
    engine.register_tool(lambda: "local ok", "local", "A function tool")
    engine.add_mcp_server("scripted", scripted())
    crashed, local = run_tools(engine, ("crash", {}), ("local", {}))
    assert text_and_flag(crashed) == ("Error (MCP): MCP server closed stdout (process may have crashed)", True)
    assert text_and_flag(local) == ("local ok", False)

    later, local = run_tools(engine, ("bare", {}), ("local", {}))
    assert re.fullmatch(
        r"Error \(MCP\): (MCP stdio write error: BrokenPipeError.*"
        r"|MCP server closed stdout \(process may have crashed\))",
        later["content"],
        re.DOTALL,
    )
    assert later["is_error"] is True
    assert text_and_flag(local) == ("local ok", False)


def banner_line():
    return "Welcome to the server! " * 20  # longer than the 200 bytes the error quotes


# Five lines, then one longer than the 200 bytes quoted, whose cut falls inside a character.
STRAY_THEN_GONE = "import sys; sys.stdin.readline(); [print(f'log {n}') for n in range(5)]; print('a' + '\u00e9' * 150)"


@pytest.mark.parametrize(
    "command, pattern",
    [
        (["/nonexistent/mcp-server"], r"Failed to start MCP server process: FileNotFoundError: .*/nonexistent/mcp-server.*"),
        (
            [sys.executable, "-c", STRAY_THEN_GONE],
            re.escape("MCP server closed stdout (process may have crashed); its last output that was not JSON-RPC:\n"
                      "log 3\nlog 4\na" + "\u00e9" * 99),
        ),
        (scripted("--fail", "initialize"), re.escape('MCP initialize error: {"code":-32000,"message":"no initialize"}')),
        (scripted("--fail", "tools/list"), re.escape('MCP tools/list error: {"code":-32000,"message":"no tools/list"}')),
        (
            [sys.executable, "-c", "import sys; sys.stdin.readline()"],
            re.escape("MCP server closed stdout (process may have crashed)"),
        ),
        (
            scripted("--tools", json.dumps([{"name": "fine"}, 5])),
            re.escape("[json.exception.type_error.306] cannot use value() with number"),
        ),
        (f"http://127.0.0.1:{free_port()}/mcp", r"MCP HTTP error: URLError: .*Connection refused.*"),
        ([1, 2], r"Unable to cast Python instance of type <class 'int'>.*"),
        (("a", "b"), r"Unable to cast Python instance of type <class 'tuple'>.*"),
    ],
    ids=["missing-program", "stray-lines-then-gone", "initialize-error", "list-error", "exits", "malformed-listing",
         "http-refused", "non-string-argument", "tuple"],
)
def test_failed_connection_raises_and_leaves_engine_unchanged(command, pattern):
    engine = Engine(tools=False)
    engine.register_tool(lambda: "", "local", "A function tool")
    with pytest.raises(RuntimeError) as raised:
        engine.add_mcp_server("broken", command)
    assert re.fullmatch(pattern, str(raised.value), re.DOTALL), str(raised.value)
    assert engine.tool_names == ["local"]


@pytest.mark.parametrize(
    "log_line",
    ["INFO listening on stdio", '{"level": "info", "msg": "ready"}', "42", "[1, 2]", "", banner_line()],
    ids=["text", "json-log-record", "number", "array", "blank", "long"],
)
def test_lines_on_stdout_that_are_no_json_rpc_messages_are_passed_over(engine, log_line):
    # A banner before the handshake's answer, and a log line before every answer.
    engine.add_mcp_server("chatty", scripted("--banner", banner_line(), "--log-line", log_line))
    assert engine.tool_names[0] == "bare"
    assert text_and_flag(run_tool(engine, "bare", {"x": 1})) == ('{"x": 1}', False)
    assert text_and_flag(run_tool(engine, "converse")) == (
        '{"id":"p-1","jsonrpc":"2.0","result":{}}\n'
        '{"error":{"code":-32601,"message":"Method not found"},"id":7,"jsonrpc":"2.0"}',
        False,
    )


# --- the server process ---------------------------------------------------------------


@pytest.mark.parametrize("listed_tools", [None, []], ids=["engine-dropped", "no-tools-listed"])
def test_server_process_ends_with_its_last_tool_entry(tmp_path, listed_tools):
    pid_file = tmp_path / "pid"
    options = ["--pid-file", str(pid_file)]
    if listed_tools is not None:
        options += ["--tools", json.dumps(listed_tools)]
    engine = Engine(tools=False)
    engine.add_mcp_server("scripted", scripted(*options))
    pid = int(pid_file.read_text())
    if listed_tools is None:
        assert process_alive(pid)
        del engine
        gc.collect()
    assert not process_alive(pid)


def test_server_flooding_its_stderr_does_not_stall(capfd):
    engine = Engine(tools=False)
    engine.add_mcp_server("noisy", scripted("--noise", str(1 << 20)))
    assert text_and_flag(run_tool(engine, "bare", {"x": 1})) == ('{"x": 1}', False)
    assert "n" * 1000 in capfd.readouterr().err


INTERRUPTED_CALL = """
import signal, sys, threading, time
from pathlib import Path
from _tallwick import Engine

server, record = sys.argv[1], Path(sys.argv[2])
interrupted = []

def on_interrupt(signum, frame):
    if not interrupted:
        interrupted.append(True)
        raise KeyboardInterrupt

def press_ctrl_c_once_the_call_is_out():
    while "tools/call" not in (record.read_text() if record.exists() else ""):
        time.sleep(0.02)
    while not interrupted:
        signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
        time.sleep(0.1)

signal.signal(signal.SIGINT, on_interrupt)
engine = Engine(tools=False)
engine.add_mcp_server("scripted", [sys.executable, server, "--record", str(record)])
threading.Thread(target=press_ctrl_c_once_the_call_is_out, daemon=True).start()
try:
    engine.step([{"type": "tool_use", "id": "a", "name": "slow", "input": {}}])
except KeyboardInterrupt:
    print("KeyboardInterrupt")
engine.reset()
engine.step([{"type": "tool_use", "id": "b", "name": "bare", "input": {"x": 1}}])
print(engine.messages[-1]["content"][0]["content"])
"""


def test_ctrl_c_while_waiting_for_an_answer_leaves_step_as_keyboard_interrupt(tmp_path):
    # The interrupted call's late answer must not be taken for the next call's.
    finished = subprocess.run(
        [sys.executable, "-c", INTERRUPTED_CALL, SCRIPTED, str(tmp_path / "traffic.jsonl")],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert finished.stdout == 'KeyboardInterrupt\n{"x": 1}\n', finished.stderr
    assert finished.returncode == 0


# --- streamable HTTP --------------------------------------------------------------------


def test_http_server_lists_and_runs_tools(http_server):
    mode, url = http_server
    engine = Engine(tools=False)
    engine.add_mcp_server("web", url)
    assert "echo" in engine.tool_names
    echo, pieces, reject = run_tools(engine, ("echo", {"text": "\u00fcber"}), ("pieces", {}), ("reject", {}))
    assert text_and_flag(echo) == ("\u00fcber", False)
    assert text_and_flag(pieces) == ("alphabeta", False)
    assert text_and_flag(reject) == (
        'Error (MCP): MCP tools/call error: {"code":-32000,"message":"rejected on purpose"}',
        True,
    )
    if mode == "stateful":
        # Log, ping and roots request arrive on the call's own event stream.
        assert text_and_flag(run_tool(engine, "chatty", {"n": 2})) == ("done 2, roots refused with -32601", False)


def test_http_error_status_fails_the_connection(http_server):
    _, url = http_server
    engine = Engine(tools=False)
    with pytest.raises(RuntimeError, match=r"^MCP HTTP error: HTTPError: HTTP Error 404: Not Found"):
        engine.add_mcp_server("web", url + "/missing")
    assert engine.tool_names == []
