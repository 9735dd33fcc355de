"""A server's tools as they are now: long listings read page by page, and a
server that says its tools changed listed again before the engine's next
listing or step, its tools kept together where the server stands."""

import json

import pytest

from mcp_peers import call, eventually, live_http, live_stdio, process_alive, recorded, run_tools, scripted

TOOLS = [{"name": f"t{index}", "description": f"tool {index}"} for index in range(5)]
NAMES = [tool["name"] for tool in TOOLS]


# --- pages --------------------------------------------------------------------------


@pytest.mark.parametrize("page_size, pages", [(1, 5), (2, 3), (4, 2), (5, 1), (9, 1)])
def test_every_page_of_the_listing_is_registered_in_order(engine, tmp_path, page_size, pages):
    record = tmp_path / "traffic.jsonl"
    engine.add_mcp_server(
        "paged", scripted("--tools", json.dumps(TOOLS), "--page-size", str(page_size), "--record", str(record))
    )
    assert engine.tool_names == NAMES
    assert [schema["description"] for schema in engine.tool_schemas()] == [tool["description"] for tool in TOOLS]
    listings = [message for message in recorded(record) if message.get("method") == "tools/list"]
    assert [message.get("params") for message in listings] == [None] + [
        {"cursor": f"page-{page}"} for page in range(1, pages)
    ]


def test_a_cursor_handed_out_twice_fails_the_connection(engine):
    with pytest.raises(RuntimeError, match=r'^MCP tools/list error: the server repeated the cursor "page-1"$'):
        engine.add_mcp_server("looping", scripted("--tools", json.dumps(TOOLS), "--page-size", "2", "--repeat-cursor"))
    assert engine.tool_names == []


# --- changes ------------------------------------------------------------------------


def two_servers(engine, first):
    """`first` and, after it, a scripted server with one tool."""
    engine.register_tool(lambda: "", "local", "A function tool")
    engine.add_mcp_server("first", first)
    engine.add_mcp_server("second", scripted("--tools", json.dumps([{"name": "later"}])))
    return engine.tool_names


def test_sdk_server_that_adds_and_removes_tools_is_listed_again_in_its_place(engine):
    before = two_servers(engine, live_stdio())
    assert before[0] == "local" and before[-1] == "later"
    assert call(engine, "grow", {"name": "fresh"}) == ("added fresh", False)
    assert engine.tool_names == before[:-1] + ["fresh", "later"]
    assert engine.tool_schemas()[-2]["description"] == "Added while the server runs."
    assert call(engine, "fresh") == ("fresh", False)

    assert call(engine, "prune", {"name": "fresh"}) == ("removed fresh", False)
    assert engine.tool_names == before
    assert call(engine, "fresh") == ("Error: Unknown tool: fresh", True)


def test_a_change_during_one_step_is_known_to_the_next_step_without_a_listing(engine):
    engine.add_mcp_server("live", live_stdio())
    run_tools(engine, ("grow", {"name": "fresh"}))
    (result,) = run_tools(engine, ("fresh", {}))
    assert result["content"] == "fresh"


def test_a_change_announced_after_an_answer_is_picked_up_on_the_next_listing(engine):
    changed = [{"name": "bare"}, {"name": "new-1"}, {"name": "new-2"}]
    engine.add_mcp_server("scripted", scripted("--changed-tools", json.dumps(changed)))
    engine.add_mcp_server("second", scripted("--tools", json.dumps([{"name": "later"}])))
    assert call(engine, "change") == ("changed", False)
    assert eventually(lambda: engine.tool_names == ["bare", "new-1", "new-2", "later"]), engine.tool_names
    assert call(engine, "new-2", {"n": 2}) == ('{"n": 2}', False)


@pytest.mark.parametrize("announces, kept", [(True, True), (False, False)], ids=["announces-changes", "never"])
def test_a_server_without_tools_is_kept_only_when_they_may_come(engine, tmp_path, announces, kept):
    pid_file = tmp_path / "pid"
    options = ["--tools", "[]", "--pid-file", str(pid_file)] + (["--announce-changes"] if announces else [])
    engine.add_mcp_server("empty", scripted(*options))
    assert engine.tool_names == []
    assert process_alive(int(pid_file.read_text())) is kept


def test_a_server_that_had_no_tools_gets_its_new_ones_in_its_own_place(engine):
    engine.add_mcp_server("first", scripted("--tools", "[]", "--announce-changes", "--change-after-listing",
                                            "--changed-tools", json.dumps([{"name": "new"}])))
    engine.add_mcp_server("second", scripted("--tools", json.dumps([{"name": "later"}])))
    assert eventually(lambda: engine.tool_names == ["new", "later"]), engine.tool_names
    assert call(engine, "new", {"n": 1}) == ('{"n": 1}', False)


@pytest.mark.parametrize("on_this_call", [True, False], ids=["on-the-call-stream", "on-the-server-stream"])
def test_http_server_that_adds_a_tool_is_listed_again(engine, on_this_call):
    with live_http() as url:
        engine.add_mcp_server("web", url)
        assert call(engine, "grow", {"name": "fresh", "on_this_call": on_this_call}) == ("added fresh", False)
        # Off the call, the notice travels on the server's own stream, at its own pace.
        assert eventually(lambda: "fresh" in engine.tool_names), engine.tool_names
        assert call(engine, "fresh") == ("fresh", False)


# --- names --------------------------------------------------------------------------


def test_a_second_server_under_a_name_in_use_is_refused_and_never_started(engine, tmp_path):
    engine.add_mcp_server("one", scripted("--tools", json.dumps([{"name": "bare"}])))
    pid_file = tmp_path / "pid"
    with pytest.raises(RuntimeError, match="^An MCP server named 'one' is already added$"):
        engine.add_mcp_server("one", scripted("--pid-file", str(pid_file)))
    assert engine.tool_names == ["bare"]
    assert not pid_file.exists()
