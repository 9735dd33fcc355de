"""The protocol revisions: the newest is offered, any this client speaks is
accepted, anything else fails the connection; results with structured content
only are shown as that content."""

import json

import pytest

from mcp_peers import call, live_stdio, process_alive, recorded, scripted

SPOKEN = ["2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"]


@pytest.mark.parametrize("version", SPOKEN)
def test_the_newest_version_is_offered_and_every_spoken_one_accepted(engine, tmp_path, version):
    record = tmp_path / "traffic.jsonl"
    engine.add_mcp_server("scripted", scripted("--version", version, "--record", str(record)))
    assert call(engine, "bare", {"v": version}) == (json.dumps({"v": version}), False)
    assert recorded(record)[0]["params"]["protocolVersion"] == "2025-11-25"


@pytest.mark.parametrize("version", ["1999-01-01", "2026-07-28", ""])
def test_a_version_this_client_does_not_speak_fails_the_connection(engine, tmp_path, version):
    pid_file = tmp_path / "pid"
    with pytest.raises(RuntimeError) as raised:
        engine.add_mcp_server("scripted", scripted("--version", version, "--pid-file", str(pid_file)))
    assert str(raised.value) == (
        f'MCP initialize error: the server chose protocol version "{version}", which this client does not speak '
        "(it speaks 2024-11-05, 2025-03-26, 2025-06-18, 2025-11-25)"
    )
    assert engine.tool_names == []
    assert not process_alive(int(pid_file.read_text()))


def test_a_result_with_only_structured_content_reads_as_that_content(engine):
    engine.add_mcp_server("live", live_stdio())
    text, is_error = call(engine, "measure")
    assert json.loads(text) == {"unit": "m", "width": 3}
    assert is_error is False
