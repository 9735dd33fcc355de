"""add_mcp_server's keyword arguments against real servers: a stdio server's
environment and working directory, an HTTP server's headers (a bearer token the
server demands, and never shown in an error), time limits, and arguments that
make no sense."""

import json
import re
import socket
import sys

import pytest

from _tallwick import Engine
from mcp_peers import call, live_http, recorded, run_tools, scripted

TOKEN = "tw-secret-7f3a9c"


# --- stdio: environment and working directory -------------------------------------------


@pytest.mark.parametrize(
    "env, expected_env",
    [
        (None, {"TALLWICK_INHERITED": "yes"}),
        ({"TALLWICK_ADDED": "teal"}, {"TALLWICK_INHERITED": "yes", "TALLWICK_ADDED": "teal"}),
        ({"TALLWICK_INHERITED": "replaced"}, {"TALLWICK_INHERITED": "replaced"}),
    ],
    ids=["inherited", "added", "replaced"],
)
@pytest.mark.parametrize("with_cwd", [False, True], ids=["own-cwd", "given-cwd"])
def test_env_entries_lie_over_the_inherited_environment_and_cwd_is_where_the_server_runs(
    engine, monkeypatch, tmp_path, env, expected_env, with_cwd
):
    monkeypatch.setenv("TALLWICK_INHERITED", "yes")
    engine.add_mcp_server("where", scripted(), env=env, cwd=tmp_path if with_cwd else None)
    text, is_error = call(engine, "where")
    where = json.loads(text)
    assert where["env"] == expected_env
    assert (where["cwd"] == str(tmp_path)) is with_cwd
    assert is_error is False


def test_missing_working_directory_fails_the_connection(engine, tmp_path):
    with pytest.raises(RuntimeError, match=r"^Failed to start MCP server process: FileNotFoundError: .*gone"):
        engine.add_mcp_server("where", scripted(), cwd=tmp_path / "gone")
    assert engine.tool_names == []


# --- HTTP: headers ------------------------------------------------------------------


@pytest.fixture(scope="module")
def guarded_server(tmp_path_factory):
    """A real SDK server on HTTP that wants a bearer token, and the file its requests are recorded in."""
    record = tmp_path_factory.mktemp("guarded") / "requests.jsonl"
    with live_http("--token", TOKEN, "--record", str(record)) as url:
        yield url, record


def test_headers_go_with_every_request_and_the_chosen_version_with_every_later_one(guarded_server):
    url, record = guarded_server
    before = len(recorded(record))
    with Engine(tools=False) as engine:
        engine.add_mcp_server("guarded", url, headers={"Authorization": f"Bearer {TOKEN}", "X-Trace": "t-1"})
        assert call(engine, "nap", {"seconds": 0}) == ("awake", False)
    requests = recorded(record)[before:]
    methods = [request["method"] for request in requests]
    assert methods[0] == "POST" and "GET" in methods and methods[-1] == "DELETE"
    for request in requests:
        assert request["headers"]["authorization"] == f"Bearer {TOKEN}"
        assert request["headers"]["x-trace"] == "t-1"
    assert "mcp-protocol-version" not in requests[0]["headers"]  # the initialize request
    assert {request["headers"]["mcp-protocol-version"] for request in requests[1:]} == {"2025-11-25"}


@pytest.mark.parametrize(
    "headers, error",
    [
        (None, r"MCP HTTP error: HTTPError: HTTP Error 401: Unauthorized"),
        ({"Authorization": "Bearer wrong-" + TOKEN}, r"MCP HTTP error: HTTPError: HTTP Error 401: Unauthorized"),
        ({"Authorization": f"Bearer {TOKEN}\n"}, r"MCP HTTP error: ValueError: Invalid header value b'\*\*\*'"),
        ({"Authorization": f"Bearer {TOKEN}\u20ac"}, r"MCP HTTP error: UnicodeEncodeError: .*"),
        ({"X-Key": f"{TOKEN}\r\nX-Injected: 1"}, r"MCP HTTP error: ValueError: Invalid header value b'\*\*\*'"),
    ],
    ids=["no-token", "wrong-token", "newline", "not-latin-1", "header-injection"],
)
def test_refused_or_malformed_headers_fail_without_showing_their_values(guarded_server, headers, error):
    url, _ = guarded_server
    engine = Engine(tools=False)
    with pytest.raises(RuntimeError) as raised:
        engine.add_mcp_server("guarded", url, headers=headers)
    text = str(raised.value)
    assert re.fullmatch(error, text.splitlines()[0]), text
    assert TOKEN not in text and TOKEN[3:] not in text
    assert TOKEN not in repr(engine)
    assert engine.tool_names == []


# --- time limits ----------------------------------------------------------------------


# A time limit counts from each request, the handshake included, so these
# limits leave a starting server room to get going.
@pytest.mark.parametrize("timeout", [2, 1.5])
def test_stdio_server_that_does_not_answer_in_time_gives_an_error_result_and_stays_usable(engine, timeout):
    engine.register_tool(lambda: "local ok", "local", "A function tool")
    engine.add_mcp_server("server", scripted(), timeout=timeout)
    silent, local = run_tools(engine, ("silent", {}), ("local", {}))
    assert (silent["content"], silent["is_error"]) == (f"Error (MCP): Timed out after {timeout} s", True)
    assert local["content"] == "local ok"
    assert call(engine, "bare", {"x": 1}) == ('{"x": 1}', False)


def test_late_stdio_answer_is_skipped_by_the_next_call_and_the_server_is_told_to_stop(engine, tmp_path):
    record = tmp_path / "traffic.jsonl"
    engine.add_mcp_server("server", scripted("--record", str(record)), timeout=2)
    assert call(engine, "slow", {"seconds": 3}) == ("Error (MCP): Timed out after 2 s", True)
    # "slow" answers while this call waits, just before this call's own answer.
    assert call(engine, "bare", {"after": "slow"}) == ('{"after": "slow"}', False)
    cancelled = [json.loads(line) for line in record.read_text().splitlines() if "cancelled" in line]
    assert cancelled == [{"jsonrpc": "2.0", "method": "notifications/cancelled",
                          "params": {"reason": "Timed out after 2 s", "requestId": 3}}]


@pytest.mark.parametrize("mode", [[], ["--stateless"]], ids=["event-stream", "json"])
def test_http_server_that_does_not_answer_in_time_gives_an_error_result(engine, mode):
    with live_http(*mode) as url:
        engine.add_mcp_server("web", url, timeout=2)
        assert call(engine, "nap", {"seconds": 30}) == ("Error (MCP): Timed out after 2 s", True)
        assert call(engine, "nap", {"seconds": 0}) == ("awake", False)


@pytest.fixture
def silent_listener():
    """A socket that accepts connections and never says a word."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        yield f"http://127.0.0.1:{listener.getsockname()[1]}/mcp"


@pytest.mark.parametrize(
    "target",
    [
        lambda _: [sys.executable, "-c", "import time; time.sleep(60)"],
        lambda listener: listener,
    ],
    ids=["stdio", "http"],
)
def test_silent_server_fails_the_connection_in_time(engine, silent_listener, target):
    engine.register_tool(lambda: "", "local", "A function tool")
    with pytest.raises(RuntimeError, match=r"^Timed out after 0\.5 s$"):
        engine.add_mcp_server("silent", target(silent_listener), timeout=0.5)
    assert engine.tool_names == ["local"]


@pytest.mark.parametrize("timeout", [None, 1e12], ids=["none", "beyond-any-clock"])
def test_without_a_time_limit_a_slow_answer_is_awaited(engine, timeout):
    engine.add_mcp_server("server", scripted(), timeout=timeout)
    assert call(engine, "slow") == ("slow done", False)


# --- arguments ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "target, options, error",
    [
        ("http://127.0.0.1:9/mcp", {"env": {"A": "b"}}, (ValueError, "env and cwd apply to a command, not a URL")),
        ("http://127.0.0.1:9/mcp", {"cwd": "/"}, (ValueError, "env and cwd apply to a command, not a URL")),
        (scripted(), {"headers": {"A": "b"}}, (ValueError, "headers apply to a URL, not a command")),
        (scripted(), {"env": {"A": 1}}, (TypeError, "env must map str to str")),
        (scripted(), {"timeout": 0}, (ValueError, "timeout must be a positive number of seconds or None")),
        (scripted(), {"timeout": float("nan")}, (ValueError, "timeout must be a positive number of seconds or None")),
        (scripted(), {"timeout": "60"}, (TypeError, "timeout must be a number of seconds or None")),
        (scripted(), {"elicitation": "yes"}, (TypeError, "elicitation must be callable or None")),
        ([], {}, (RuntimeError, "Failed to start MCP server process: the command is empty")),
    ],
    ids=["env-for-url", "cwd-for-url", "headers-for-command", "env-value", "zero-timeout", "nan-timeout",
         "text-timeout", "elicitation", "empty-command"],
)
def test_arguments_that_make_no_sense_raise_before_anything_starts(engine, target, options, error):
    kind, message = error
    with pytest.raises(kind, match=f"^{re.escape(message)}$"):
        engine.add_mcp_server("server", target, **options)
    assert engine.tool_names == []


def test_options_are_keyword_only(engine):
    with pytest.raises(TypeError):
        engine.add_mcp_server("server", scripted(), {"A": "b"})
