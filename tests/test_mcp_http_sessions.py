"""Streamable HTTP as servers really run it: a session the server forgot is
started again and the request repeated, a server stream opened when offered
(and not asked for again after a 405), a call's event stream that ends early
resumed with Last-Event-ID, and the protocol version stated with every request."""

import pytest

from mcp_peers import call, live_http, recorded, scripted_http


def requests_after(record, count):
    return [(request["method"], request.get("body", {}).get("method"), request["headers"].get("mcp-session-id"))
            for request in recorded(record)[count:]]


def test_an_expired_session_is_started_again_once_and_the_request_repeated(engine, tmp_path):
    record = tmp_path / "requests.jsonl"
    with scripted_http(record) as url:
        engine.add_mcp_server("web", url)
        assert call(engine, "session") == ("session-1", False)
        assert call(engine, "forget") == ("forgotten", False)
        before = len(recorded(record))
        assert call(engine, "session") == ("session-2", False)
        assert requests_after(record, before) == [
            ("POST", "tools/call", "session-1"),  # answered with 404
            ("POST", "initialize", None),
            ("POST", "notifications/initialized", "session-2"),
            ("POST", "tools/call", "session-2"),
        ]


def test_a_server_that_refuses_its_own_stream_is_asked_once(engine, tmp_path):
    record = tmp_path / "requests.jsonl"
    with scripted_http(record) as url:
        engine.add_mcp_server("web", url)
        for _ in range(3):
            call(engine, "bare", {})
        gets = [request for request in recorded(record) if request["method"] == "GET"]
        assert len(gets) == 1
        assert gets[0]["headers"]["accept"] == "text/event-stream"
        assert gets[0]["headers"]["mcp-session-id"] == "session-1"


@pytest.mark.parametrize("version", ["2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"])
def test_the_version_the_server_chose_is_stated_with_every_later_request(engine, tmp_path, version):
    record = tmp_path / "requests.jsonl"
    with scripted_http(record, "--version", version) as url:
        engine.add_mcp_server("web", url)
        call(engine, "bare", {})
    initialize, *later = recorded(record)
    assert initialize["body"]["params"]["protocolVersion"] == "2025-11-25"
    assert "mcp-protocol-version" not in initialize["headers"]
    assert {request["headers"]["mcp-protocol-version"] for request in later} == {version}


@pytest.mark.parametrize(
    "tool, expected",
    [
        ("cut", ("Error (MCP): MCP HTTP error: event stream ended without an answer to request 3", True)),
        ("cut-resumable", ("{}", False)),
    ],
    ids=["not-resumable", "resumable"],
)
def test_a_call_stream_that_ends_early_is_resumed_only_when_it_can_be(engine, tmp_path, tool, expected):
    record = tmp_path / "requests.jsonl"
    with scripted_http(record) as url:
        engine.add_mcp_server("web", url)
        assert call(engine, tool) == expected
        resumed = [request["headers"] for request in recorded(record) if "last-event-id" in request["headers"]]
        assert [headers["last-event-id"] for headers in resumed] == (["7"] if tool == "cut-resumable" else [])
        assert call(engine, "bare", {"after": tool}) == (f'{{"after": "{tool}"}}', False)


def test_sdk_server_that_ends_a_call_stream_to_be_polled_is_resumed(engine, tmp_path):
    record = tmp_path / "requests.jsonl"
    with live_http("--resumable", "100", "--record", str(record)) as url:
        engine.add_mcp_server("web", url)
        assert call(engine, "pause", {"seconds": 0.5}) == ("resumed after 0.5 s", False)
        assert any("last-event-id" in request["headers"] for request in recorded(record))


def test_resuming_gives_up_at_the_time_limit(engine):
    with live_http("--resumable", "100") as url:
        engine.add_mcp_server("web", url, timeout=3)
        assert call(engine, "pause", {"seconds": 30}) == ("Error (MCP): Timed out after 3 s", True)
        assert call(engine, "nap", {"seconds": 0}) == ("awake", False)
