"""Credentials stay with the server they were given to: neither the values of its
headers nor a token after an auth scheme word ever show in a text made from its
answers, and no redirect carries them to another origin."""

import json
import re
import sys

import pytest

from _tallwick import Engine
from local_http import QuietHandler, serving
from mcp_peers import SCRIPTED_HTTP, call, http_server, recorded, scripted

TOKEN = "sk-live-4f2a9d81"
KEY = "key-77c1e0b3"
HEADERS = {"Authorization": f"Bearer {TOKEN}", "X-Api-Key": KEY}
# What the scripted HTTP server says when it refuses: both header values it was
# sent, a credential of its own and one it made up, each masked.
ECHO_MASKED = "upstream refused ***; key ***; try Basic *** or bearer ***"
SECRETS = [TOKEN, KEY, "dXBzdHJlYW06c2VjcmV0", "made-up", "token-42"]


def assert_masked(text, expected=ECHO_MASKED):
    assert expected in text, text
    for secret in SECRETS:
        assert secret not in text, text


def scripted_http_for(record, *options):
    """The scripted HTTP server; `options` may name its own port as {port}."""
    return http_server(
        lambda port: [sys.executable, SCRIPTED_HTTP, str(port), "--record", str(record),
                      *(option.format(port=port) for option in options)]
    )


# --- masking ----------------------------------------------------------------------------


@pytest.mark.parametrize("method", ["initialize", "tools/list"])
def test_credentials_echoed_in_an_error_while_connecting_are_masked(engine, tmp_path, method):
    engine.register_tool(lambda: "", "local", "A function tool")
    with scripted_http_for(tmp_path / "requests.jsonl", "--fail", method) as url:
        with pytest.raises(RuntimeError) as raised:
            engine.add_mcp_server("web", url, headers=HEADERS)
    assert str(raised.value).startswith(f"MCP {method} error: ")
    assert_masked(str(raised.value))
    assert engine.tool_names == ["local"]


@pytest.mark.parametrize(
    "options, tool, prefix, is_error",
    [
        (["--fail", "tools/call"], "bare", 'Error (MCP): MCP tools/call error: {"code":-32000,"message":"', True),
        ([], "credentials", "", False),
        ([], "credentials-error", "", True),
    ],
    ids=["error-answer", "result", "result-flagged-as-error"],
)
def test_credentials_echoed_by_a_tool_call_are_masked(engine, tmp_path, options, tool, prefix, is_error):
    with scripted_http_for(tmp_path / "requests.jsonl", *options) as url:
        engine.add_mcp_server("web", url, headers=HEADERS)
        text, flagged = call(engine, tool)
    assert text.startswith(prefix + ECHO_MASKED), text
    assert_masked(text)
    assert flagged is is_error


@pytest.mark.parametrize("headers", [
    HEADERS,
    {"Authorization": "Bearer sk-live-a+b/c=d%e&f", "X-Api-Key": "k3y/with+plus=and space"},
], ids=["plain", "with-characters-encodings-change"])
def test_credentials_echoed_bare_url_encoded_or_base64_are_masked(engine, tmp_path, headers):
    token, key = headers["Authorization"].split(" ", 1)[1], headers["X-Api-Key"]
    with scripted_http_for(tmp_path / "requests.jsonl") as url:
        engine.add_mcp_server("web", url, headers=headers)
        text, flagged = call(engine, "credentials-encoded")
    assert text == "token *** expired; sent *** and ***; as base64 ***, *** and ***", text
    assert flagged is False and token not in text and key not in text


@pytest.mark.parametrize("method", ["initialize", "tools/call"])
def test_a_stdio_servers_tokens_after_a_scheme_word_are_masked(engine, method):
    message = "upstream refused Bearer sk-made-up-91 and basic dXNlcjpwYXNz"
    command = scripted("--fail", method, "--fail-message", message)
    if method == "initialize":
        with pytest.raises(RuntimeError) as raised:
            engine.add_mcp_server("local", command)
        text = str(raised.value)
    else:
        engine.add_mcp_server("local", command)
        text, is_error = call(engine, "bare")
        assert is_error is True
    assert "upstream refused Bearer *** and basic ***" in text, text
    assert "sk-made-up" not in text and "dXNlcjpwYXNz" not in text


def test_a_credential_a_dying_server_printed_is_masked_in_the_failure(engine):
    command = [sys.executable, "-c", "import sys; sys.stdin.readline(); print('refused: Authorization: Bearer sk-printed-77')"]
    with pytest.raises(RuntimeError) as raised:
        engine.add_mcp_server("local", command)
    assert str(raised.value) == (
        "MCP server closed stdout (process may have crashed); its last output that was not JSON-RPC:\n"
        "refused: Authorization: Bearer ***"
    )


# --- redirects --------------------------------------------------------------------------


class Elsewhere(QuietHandler):
    """Another origin: records every request it gets, and what Authorization came with it."""

    def handle_one(self):
        self.server.seen.append((self.command, self.path, self.headers.get("Authorization")))
        self.send_body(b"{}", content_type="application/json")

    do_GET = do_POST = do_DELETE = handle_one


@pytest.fixture
def elsewhere():
    with serving(Elsewhere) as server:
        server.seen = []
        yield server


def origin(url):
    return re.match(r"^https?://[^/]+", url).group(0)


@pytest.mark.parametrize("status", ["301", "302", "303", "307", "308"])
def test_a_redirect_to_another_origin_fails_the_connection_and_sends_nothing_there(engine, tmp_path, elsewhere,
                                                                                   status):
    record = tmp_path / "requests.jsonl"
    target = elsewhere.url("/mcp")
    with scripted_http_for(record, "--redirect-to", target, "--redirect-status", status) as url:
        with pytest.raises(RuntimeError, match=f"^Redirected to another origin: {re.escape(origin(target))}$"):
            engine.add_mcp_server("web", url, headers=HEADERS)
    assert elsewhere.seen == []
    assert [request["method"] for request in recorded(record)] == ["POST"]
    assert engine.tool_names == []


@pytest.mark.parametrize(
    "target, refused_origin",
    [
        ("http://localhost:{port}/mcp", "http://localhost:{port}"),
        ("https://127.0.0.1:{port}/mcp", "https://127.0.0.1:{port}"),
        ("http://127.0.0.1/mcp", "http://127.0.0.1:80"),
    ],
    ids=["other-host-same-port", "other-scheme", "other-port"],
)
def test_only_scheme_host_and_port_all_alike_make_the_same_origin(engine, tmp_path, target, refused_origin):
    record = tmp_path / "requests.jsonl"
    with scripted_http_for(record, "--redirect-to", target) as url:
        port = url.split(":")[2].split("/")[0]
        expected = refused_origin.format(port=port)
        with pytest.raises(RuntimeError, match=f"^Redirected to another origin: {re.escape(expected)}$"):
            engine.add_mcp_server("web", url, headers=HEADERS)
    assert len(recorded(record)) == 1  # localhost is this same server: it heard nothing more


def test_a_tool_call_redirected_to_another_origin_is_an_error_result(engine, tmp_path, elsewhere):
    target = elsewhere.url("/mcp")
    with scripted_http_for(tmp_path / "requests.jsonl", "--redirect-to", target,
                           "--redirect-method", "tools/call") as url:
        engine.add_mcp_server("web", url, headers=HEADERS)
        assert call(engine, "bare", {"x": 1}) == (f"Error (MCP): Redirected to another origin: {origin(target)}", True)
        assert call(engine, "session") == (f"Error (MCP): Redirected to another origin: {origin(target)}", True)
    assert elsewhere.seen == []


@pytest.mark.parametrize(
    "status, location",
    [("307", "/moved"), ("308", "http://127.0.0.1:{port}/moved")],
    ids=["307-relative", "308-absolute"],
)
def test_a_redirect_within_the_origin_is_followed_with_the_whole_request(engine, tmp_path, status, location):
    record = tmp_path / "requests.jsonl"
    with scripted_http_for(record, "--redirect-to", location, "--redirect-status", status,
                           "--redirect-method", "tools/call") as url:
        engine.add_mcp_server("web", url, headers=HEADERS)
        assert call(engine, "bare", {"x": 1}) == ('{"x": 1}', False)
    calls = [request for request in recorded(record) if request.get("body", {}).get("method") == "tools/call"]
    assert [(request["path"], request["method"]) for request in calls] == [("/mcp", "POST"), ("/moved", "POST")]
    assert calls[1]["body"] == calls[0]["body"]
    assert calls[1]["headers"]["authorization"] == f"Bearer {TOKEN}"
    assert calls[1]["headers"]["mcp-session-id"] == calls[0]["headers"]["mcp-session-id"]
