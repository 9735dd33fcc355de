"""One name, one tool: an MCP server whose tools would take the name of another
tool of the engine is refused whole (unless a tool_prefix sets its names apart),
a function tool is never registered under an MCP tool's name, and a name a
server brings later that clashes is left out."""

import json
import re

import pytest

from _tallwick import Engine, SubAgent, ToolBase
from mcp_peers import call, eventually, process_alive, recorded, scripted


def listing(*names):
    return json.dumps([{"name": name} for name in names])


class Named(ToolBase):
    def __init__(self, tool_name):
        super().__init__()
        self.tool_name = tool_name

    def name(self):
        return self.tool_name

    def description(self):
        return "the application's own"

    def call(self, input):
        return f"{self.tool_name} of the application"


def with_function(engine, name):
    engine.register_tool(lambda: f"{name} of the application", name, "the application's own")


def with_tool_base(engine, name):
    engine.register_tool(Named(name))


def with_subagent(engine, name):
    engine.add_subagent(name, SubAgent("the application's own", None))


def with_mcp_server(engine, name):
    engine.add_mcp_server("first", scripted("--tools", listing(name)))


def refusal(server, *names):
    quoted = ", ".join(f'"{name}"' for name in names)
    return (f"MCP server '{server}' lists tools whose names are already in use: {quoted}; "
            "add it with a tool_prefix to keep both")


# --- at connection --------------------------------------------------------------------


@pytest.mark.parametrize(
    "take_name, name",
    [(with_function, "lookup"), (with_tool_base, "lookup"), (with_subagent, "lookup"),
     (with_mcp_server, "lookup"), (None, "Read")],
    ids=["function", "tool-base", "subagent", "other-mcp-server", "built-in"],
)
def test_a_server_listing_a_name_in_use_is_refused_and_stopped_and_changes_nothing(tmp_path, take_name, name):
    with Engine(tools=take_name is None) as engine:
        if take_name:
            take_name(engine, name)
        before = (engine.tool_names, engine.tool_schemas())
        pid_file = tmp_path / "pid"
        with pytest.raises(RuntimeError, match=f"^{re.escape(refusal('second', name))}$"):
            engine.add_mcp_server("second", scripted("--tools", listing("fine", name, "also", name),
                                                     "--pid-file", str(pid_file)))
        assert not process_alive(int(pid_file.read_text()))
        assert (engine.tool_names, engine.tool_schemas()) == before
        # The name is free again for a server that can keep apart.
        engine.add_mcp_server("second", scripted("--tools", listing(name, "also")), tool_prefix="second.")
        assert engine.tool_names[-2:] == [f"second.{name}", "second.also"]


@pytest.mark.parametrize("prefix", [None, ""], ids=["none", "empty"])
def test_a_prefix_that_sets_nothing_apart_still_clashes(engine, prefix):
    with_function(engine, "lookup")
    with_function(engine, "find")
    with pytest.raises(RuntimeError, match=re.escape(refusal("mcp", "find", "lookup"))):
        engine.add_mcp_server("mcp", scripted("--tools", listing("find", "other", "lookup")), tool_prefix=prefix)


def test_with_a_prefix_the_model_uses_the_prefixed_name_and_the_server_gets_its_own(engine, tmp_path):
    record = tmp_path / "traffic.jsonl"
    with_function(engine, "lookup")
    engine.add_mcp_server("first", scripted("--tools", listing("bare")))
    engine.add_mcp_server("second", scripted("--tools", listing("bare", "lookup"), "--record", str(record)),
                          tool_prefix="b.")
    assert [schema["name"] for schema in engine.tool_schemas()] == ["lookup", "bare", "b.bare", "b.lookup"]
    assert call(engine, "lookup") == ("lookup of the application", False)
    assert call(engine, "bare", {"to": "first"}) == ('{"to": "first"}', False)
    assert call(engine, "b.bare", {"to": "second"}) == ('{"to": "second"}', False)
    assert call(engine, "b.lookup", {"to": "second"}) == ('{"to": "second"}', False)
    sent = [message["params"]["name"] for message in recorded(record) if message.get("method") == "tools/call"]
    assert sent == ["bare", "lookup"]


# --- later ----------------------------------------------------------------------------


def test_a_function_tool_under_an_mcp_tools_name_is_refused(engine):
    engine.add_mcp_server("mcp", scripted("--tools", listing("lookup")))
    refused = "^The name 'lookup' belongs to an MCP tool, which would take the function tool's calls$"
    with pytest.raises(RuntimeError, match=refused):
        with_function(engine, "lookup")
    with pytest.raises(RuntimeError, match=refused):
        engine.tool("lookup", "the application's own")(lambda: "")
    assert engine.tool_names == ["lookup"]
    assert call(engine, "lookup", {"x": 1}) == ('{"x": 1}', False)


@pytest.mark.parametrize("take_name", [with_tool_base, with_subagent], ids=["tool-base", "subagent"])
def test_a_tool_base_or_subagent_registered_later_takes_the_calls_as_before(engine, take_name):
    # Looked up before MCP tools, they never hand the application's calls to the server.
    engine.add_mcp_server("mcp", scripted("--tools", listing("lookup")))
    take_name(engine, "lookup")
    assert engine.tool_names.count("lookup") == 2
    if take_name is with_tool_base:
        assert call(engine, "lookup") == ("lookup of the application", False)


@pytest.mark.parametrize("prefix, kept", [(None, ["bare", "fresh"]), ("p.", ["p.bare", "p.lookup", "p.taken", "p.fresh"])],
                         ids=["no-prefix", "prefix"])
def test_names_a_server_brings_later_that_are_in_use_are_left_out(engine, prefix, kept):
    with_function(engine, "lookup")
    engine.add_mcp_server("other", scripted("--tools", listing("taken")))
    engine.add_mcp_server("changing", scripted("--tools", listing("bare", "change"),
                                               "--changed-tools", listing("bare", "lookup", "taken", "fresh")),
                          tool_prefix=prefix)
    change = f"{prefix or ''}change"
    assert call(engine, change) == ("changed", False)
    assert eventually(lambda: engine.tool_names == ["lookup", "taken", *kept]), engine.tool_names
    assert call(engine, "lookup") == ("lookup of the application", False)
    assert call(engine, "taken", {"to": "other"}) == ('{"to": "other"}', False)
    assert call(engine, kept[-1], {"to": "changing"}) == ('{"to": "changing"}', False)
