"""tool_filter: which of an MCP server's tools the engine takes, by the server's own
names or by a callable that sees each name and description; the tools left out
are neither shown to the model nor callable, and never clash."""

import json

import pytest

from _tallwick import Engine
from mcp_peers import call, eventually, scripted


def names(engine):
    return engine.tool_names


def test_a_list_keeps_the_named_tools_only(engine):
    engine.add_mcp_server("scripted", scripted(), tool_filter=["bare", "where", "not-listed"])
    assert names(engine) == ["bare", "where"]
    text, is_error = call(engine, "crash")
    assert is_error and "crash" in text


def test_a_callable_sees_each_name_and_description(engine):
    seen = []

    def answers_only(name, description):
        seen.append((name, description))
        return description.startswith("Answers")

    engine.add_mcp_server("scripted", scripted(), tool_filter=answers_only)
    assert names(engine) == ["slow", "resultless", "change", "where"]
    assert ("bare", "") in seen and ("crash", "Exits without answering.") in seen


def test_the_filter_takes_the_servers_names_before_the_prefix(engine):
    engine.add_mcp_server("scripted", scripted(), tool_prefix="s_", tool_filter=["bare"])
    assert names(engine) == ["s_bare"]


def test_a_tool_left_out_does_not_clash(engine):
    engine.register_tool(lambda: "mine", "bare", "the application's own")
    engine.add_mcp_server("scripted", scripted(), tool_filter=lambda name, description: name != "bare")
    assert "bare" in names(engine) and call(engine, "bare") == ("mine", False)


def test_a_changed_listing_is_filtered_too(engine):
    changed = json.dumps([{"name": "kept"}, {"name": "dropped"}])
    engine.add_mcp_server("scripted", scripted("--changed-tools", changed), tool_filter=["change", "kept"])
    assert engine.tool_names == ["change"]
    assert call(engine, "change") == ("changed", False)
    assert eventually(lambda: engine.tool_names == ["kept"]), engine.tool_names


@pytest.mark.parametrize("tool_filter, error", [
    ("bare", TypeError),
    ([1, 2], TypeError),
    (42, TypeError),
])
def test_a_filter_of_the_wrong_kind_is_refused(tool_filter, error):
    with Engine(tools=False) as engine, pytest.raises(error):
        engine.add_mcp_server("scripted", scripted(), tool_filter=tool_filter)


def test_a_filter_that_raises_refuses_the_server_with_its_error():
    def broken(name, description):
        raise ValueError("no way to tell")

    with Engine(tools=False) as engine:
        with pytest.raises(ValueError, match="no way to tell"):
            engine.add_mcp_server("scripted", scripted(), tool_filter=broken)
        assert names(engine) == []
