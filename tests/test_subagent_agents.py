# Subagents as whole agents: built-in tools confined to a workspace, MCP servers, nested subagents, driven by run.
import asyncio
import sys

import pytest

import tallwick
import _tallwick as tw
from conftest import tool_use


class Scripted:
    """A model that answers with the next response of its script and keeps what it was shown."""

    def __init__(self, *responses):
        self.responses = list(responses)
        self.calls = []

    def __call__(self, messages, tools):
        self.calls.append({"messages": messages, "tools": [tool["name"] for tool in tools]})
        return self.responses.pop(0)


def results_in(messages):
    """{tool_use_id: (content, is_error)} of every tool_result in the messages."""
    found = {}
    for message in messages:
        if message["role"] == "user" and isinstance(message["content"], list):
            for block in message["content"]:
                if block.get("type") == "tool_result":
                    found[block["tool_use_id"]] = (block["content"], block.get("is_error", False))
    return found


@pytest.fixture
def project(tmp_path):
    """A workspace with a file inside, and a secret beside it."""
    workspace = tmp_path / "project"
    workspace.mkdir()
    (workspace / "notes.txt").write_text("inside the workspace\n")
    (tmp_path / "secret.txt").write_text("outside the workspace\n")
    return workspace


# --- Built-in tools -------------------------------------------------------------------

def test_read_only_builtins_confined_to_the_parents_workspace(project):
    (project / "link").symlink_to(project.parent / "secret.txt")
    engine = tw.Engine(tools=False, workspace=project)
    reader = tw.SubAgent("Reads files", None, tools=["Read", "Grep", "Glob"])
    assert reader.workspace is None  # not yet added: unconfined, like an engine without a workspace
    engine.add_subagent("reader", reader)
    assert reader.workspace == str(project.resolve())
    assert [schema["name"] for schema in reader.tool_schemas()] == ["Read", "Grep", "Glob"]
    main = Scripted([tool_use("m1", "reader", {"task": "read the notes"})], "The notes say: inside.")
    sub = Scripted([tool_use("r1", "Read", {"file_path": "notes.txt"}),
                    tool_use("r2", "Read", {"file_path": "../secret.txt"}),
                    tool_use("r3", "Read", {"file_path": str(project.parent / "secret.txt")}),
                    tool_use("r4", "Write", {"file_path": "new.txt", "content": "x"}),
                    tool_use("r5", "Grep", {"pattern": "workspace", "path": "..", "output_mode": "content"}),
                    tool_use("r6", "Read", {"file_path": "link"})],
                   "inside")
    answer = tallwick.run(engine, main, "go", subagent_models={"reader": sub})
    assert answer == "The notes say: inside."
    results = results_in(reader.messages)
    assert results["r1"] == ("1\tinside the workspace\n", False)
    for escape in ("r2", "r3", "r5", "r6"):
        assert results[escape][0].startswith("Error: Path is outside the workspace"), results[escape]
    assert results["r4"] == ("Error: Unknown tool: Write", True)
    assert not (project / "new.txt").exists()
    assert sub.calls[0]["tools"] == ["Read", "Grep", "Glob"]
    assert results_in(engine.messages)["m1"] == ("inside", False)


def test_own_workspace_and_network_narrow_what_the_parent_allows(tmp_path, project):
    own = project / "own"
    own.mkdir()
    (own / "mine.txt").write_text("mine\n")
    engine = tw.Engine(tools=False, workspace=project, network=False)
    agent = tw.SubAgent("Works in its own folder", None, tools=True, workspace=own)
    engine.add_subagent("worker", agent)
    assert agent.workspace == str(own.resolve())
    assert agent.network is False  # the parent keeps it offline whatever it asks
    assert [schema["name"] for schema in agent.tool_schemas()] == [
        "Read", "Write", "Edit", "Bash", "Grep", "Glob", "WebFetch", "WebSearch"]
    engine.step([tool_use("m1", "worker", {"task": "t"})])
    agent.step([tool_use("a1", "Read", {"file_path": "mine.txt"}),
                tool_use("a2", "Read", {"file_path": str(project / "notes.txt")}),
                tool_use("a3", "WebFetch", {"url": "http://127.0.0.1:9/", "prompt": "read"})])
    results = results_in(agent.messages)
    assert results["a1"] == ("1\tmine\n", False)
    assert results["a2"][0].startswith("Error: Path is outside the workspace")
    assert results["a3"][0].startswith("Error: Network access is disabled")


def test_offline_subagent_under_an_online_engine(project):
    engine = tw.Engine(tools=False, workspace=project)
    agent = tw.SubAgent("Offline", None, tools=["WebFetch"], network=False)
    engine.add_subagent("offline", agent)
    assert engine.network is True and agent.network is False


@pytest.mark.skipif(not tw.sandbox_available()[0], reason="no kernel sandbox here")
def test_bash_of_a_subagent_runs_in_the_parents_sandbox(project):
    engine = tw.Engine(tools=False, workspace=project)
    agent = tw.SubAgent("Runs commands", None, tools=["Bash"])
    engine.add_subagent("shell", agent)
    engine.step([tool_use("m1", "shell", {"task": "t"})])
    agent.step([tool_use("b1", "Bash", {"command": "cat notes.txt"}),
                tool_use("b2", "Bash", {"command": "echo pwned > ../planted.txt"}),
                tool_use("b3", "Bash", {"command": "echo pwned > planted.txt"})])
    results = results_in(agent.messages)
    assert results["b1"][0] == "inside the workspace\n"
    # Refused by the read-only view outside the workspace, or by Landlock where no mount namespace is made.
    assert "Read-only file system" in results["b2"][0] or "Permission denied" in results["b2"][0]
    assert not (project.parent / "planted.txt").exists()
    assert (project / "planted.txt").read_text() == "pwned\n"


def test_nested_subagent_follows_when_its_parent_moves_into_a_workspace(project):
    outer = tw.SubAgent("Outer", None)
    inner = tw.SubAgent("Inner", None, tools=["Read"])
    outer.add_subagent("inner", inner)
    assert inner.workspace is None
    engine = tw.Engine(tools=False, workspace=project)
    engine.add_subagent("outer", outer)
    assert outer.workspace == inner.workspace == str(project.resolve())


@pytest.mark.parametrize("tools, error", [
    ("Read", TypeError), (["Read", "Fly"], ValueError), ([3], TypeError)])
def test_bad_tool_selection(tools, error):
    with pytest.raises(error):
        tw.SubAgent("x", None, tools=tools)


def test_missing_workspace_refused(tmp_path):
    with pytest.raises(ValueError, match="workspace is not an existing directory"):
        tw.SubAgent("x", None, tools=True, workspace=tmp_path / "absent")


def outside_folder(where, project):
    """A folder outside `project`, named as the case says."""
    beside = project.parent / "beside"
    beside.mkdir(exist_ok=True)
    if where == "root":
        return "/"
    if where == "sibling":
        return beside
    if where == "link leading out":
        (project / "way-out").symlink_to(beside)
        return project / "way-out"
    return project / ".." / "beside"  # "..": the path starts inside


OUTSIDE = ["root", "sibling", "link leading out", "dot-dot"]


@pytest.mark.parametrize("where", OUTSIDE)
@pytest.mark.parametrize("parent", ["engine", "subagent"])
def test_a_subagent_workspace_outside_its_parents_is_refused(project, where, parent):
    engine = tw.Engine(tools=False, workspace=project)
    writer = tw.SubAgent("Writes", None, tools=["Write", "Bash"], workspace=outside_folder(where, project))
    adopter = engine
    if parent == "subagent":
        adopter = tw.SubAgent("Plans", None)
        engine.add_subagent("planner", adopter)
    with pytest.raises(ValueError) as refused:
        adopter.add_subagent("writer", writer)
    message = str(refused.value)
    assert writer.workspace in message and str(project.resolve()) in message and "outside" in message
    assert "writer" not in adopter.tool_names


@pytest.mark.parametrize("where", OUTSIDE)
def test_a_nested_workspace_outside_is_refused_when_its_parent_is_added(project, where):
    outer = tw.SubAgent("Plans", None)  # no workspace: it will take the engine's
    inner = tw.SubAgent("Writes", None, tools=["Write"], workspace=outside_folder(where, project))
    outer.add_subagent("inner", inner)  # nothing to narrow yet: the outer agent is unconfined
    engine = tw.Engine(tools=False, workspace=project)
    with pytest.raises(ValueError, match="'outer/inner'.* is outside its parent's workspace"):
        engine.add_subagent("outer", outer)
    assert engine.tool_names == [] and outer.workspace is None


def test_a_workspace_inside_the_parents_is_accepted(project):
    (project / "src" / "pkg").mkdir(parents=True)
    (project / "shortcut").symlink_to(project / "src")
    engine = tw.Engine(tools=False, workspace=project)
    same = tw.SubAgent("Same", None, tools=["Read"], workspace=project)
    below = tw.SubAgent("Below", None, tools=["Read"], workspace=project / "src")
    deeper = tw.SubAgent("Deeper", None, tools=["Read"], workspace=project / "shortcut" / "pkg")
    below.add_subagent("deeper", deeper)
    engine.add_subagent("same", same)
    engine.add_subagent("below", below)
    assert (same.workspace, below.workspace, deeper.workspace) == (
        str(project.resolve()), str((project / "src").resolve()), str((project / "src" / "pkg").resolve()))
    free = tw.SubAgent("Anywhere", None, tools=["Read"], workspace="/")
    tw.Engine(tools=False).add_subagent("free", free)  # an unconfined parent does not narrow it
    assert free.workspace == "/"


# --- MCP ----------------------------------------------------------------------------

TIME_SERVER = [sys.executable, "-m", "mcp_server_time", "--local-timezone", "UTC"]


def test_subagent_with_a_published_mcp_server():
    pytest.importorskip("mcp_server_time")
    engine = tw.Engine(tools=False)
    clock = tw.SubAgent("Knows the time", None)
    clock.add_mcp_server("time", TIME_SERVER)
    engine.add_subagent("clock", clock)
    assert "convert_time" in clock.tool_names
    assert "convert_time" not in engine.tool_names
    main = Scripted([tool_use("m1", "clock", {"task": "noon UTC in Tokyo?"})], "21:00 in Tokyo.")
    sub = Scripted([tool_use("t1", "convert_time", {"source_timezone": "UTC", "time": "12:00",
                                                     "target_timezone": "Asia/Tokyo"})], "21:00")
    with engine:
        assert tallwick.run(engine, main, "go", subagent_models={"clock": sub}) == "21:00 in Tokyo."
        content, is_error = results_in(clock.messages)["t1"]
        assert not is_error and "21:00" in content
    # Closing the engine closed its subagent's server: the tool now fails.
    engine.reset()
    engine.step([tool_use("m2", "clock", {"task": "again"})])
    clock.step([tool_use("t2", "convert_time", {"source_timezone": "UTC", "time": "12:00",
                                               "target_timezone": "Asia/Tokyo"})])
    assert results_in(clock.messages)["t2"][1] is True
    with pytest.raises(RuntimeError, match="SubAgent is closed"):
        clock.add_mcp_server("again", TIME_SERVER)


# --- Nesting --------------------------------------------------------------------------

def chain(length):
    agents = [tw.SubAgent(f"level {n}", None) for n in range(length)]
    for upper, lower in zip(agents, agents[1:]):
        upper.add_subagent("next", lower)
    return agents


@pytest.mark.parametrize("order", ["top-down", "bottom-up"])
def test_depth_beyond_eight_below_the_engine_refused(order):
    engine = tw.Engine(tools=False)
    if order == "bottom-up":
        agents = chain(8)
        engine.add_subagent("top", agents[0])  # 8 deep: allowed
        with pytest.raises(ValueError, match="at most 8 deep"):
            agents[-1].add_subagent("ninth", tw.SubAgent("level 9", None))
        with pytest.raises(ValueError, match="at most 8 deep"):
            tw.Engine(tools=False).add_subagent("top", chain(9)[0])
    else:
        top = tw.SubAgent("top", None)
        engine.add_subagent("top", top)
        current = top
        for _ in range(7):
            lower = tw.SubAgent("lower", None)
            current.add_subagent("next", lower)
            current = lower
        with pytest.raises(ValueError, match="at most 8 deep"):
            current.add_subagent("next", tw.SubAgent("too deep", None))
    assert engine.tool_names == ["top"]


def test_cycles_refused():
    a, b, c = (tw.SubAgent(name, None) for name in "abc")
    with pytest.raises(ValueError, match="cycle"):
        a.add_subagent("self", a)
    a.add_subagent("b", b)
    b.add_subagent("c", c)
    for parent, child in [(c, a), (b, a), (c, b)]:
        with pytest.raises(ValueError, match="cycle"):
            parent.add_subagent("back", child)
    assert c.tool_schemas() == []


def nested_team():
    engine = tw.Engine(tools=False)
    outer = tw.SubAgent("Plans", None)
    inner = tw.SubAgent("Looks things up", None)

    @inner.tool("lookup", "Look a word up")
    def lookup(word: str):
        return word.upper()

    outer.add_subagent("inner", inner)
    engine.add_subagent("outer", outer)
    return engine, outer, inner


@pytest.mark.parametrize("runner", ["run", "arun"])
def test_nested_run_names_events_by_path_and_hooks_fall_back(runner):
    engine, outer, inner = nested_team()
    seen = []
    engine.before_tool = lambda name, given: seen.append(name)
    main = Scripted([tool_use("m1", "outer", {"task": "plan"})], "Done: WORD.")
    outer_model = Scripted([tool_use("o1", "inner", {"task": "look up word"})], "WORD")
    inner_model = Scripted([tool_use("i1", "lookup", {"word": "word"})], "WORD")
    models = {"outer": outer_model, "outer/inner": inner_model}
    events = []
    if runner == "run":
        answer = tallwick.run(engine, main, "go", subagent_models=models, on_event=events.append)
    else:
        answer = asyncio.run(tallwick.arun(engine, main, "go", subagent_models=models, on_event=events.append))
    assert answer == "Done: WORD."
    assert [(e.kind, e.agent) for e in events if e.kind.startswith("subagent")] == [
        ("subagent_start", "outer"), ("subagent_start", "outer/inner"),
        ("subagent_done", "outer/inner"), ("subagent_done", "outer")]
    assert ("tool_result", "outer/inner") in [(e.kind, e.agent) for e in events]
    assert results_in(inner.messages)["i1"] == ("WORD", False)
    assert results_in(outer.messages)["o1"] == ("WORD", False)
    # The engine's hook sees every call below it: to the subagents and the inner one's tool.
    assert seen == ["outer", "inner", "lookup"]
    assert outer_model.calls[0]["tools"] == ["inner"]


def test_nested_subagent_without_a_model_uses_its_parents():
    engine, outer, inner = nested_team()
    main = Scripted([tool_use("m1", "outer", {"task": "plan"})], "ok")
    shared = Scripted([tool_use("o1", "inner", {"task": "t"})], "inner answer", "outer answer")
    assert tallwick.run(engine, main, "go", subagent_models={"outer": shared}) == "ok"
    assert results_in(engine.messages)["m1"] == ("outer answer", False)
    assert results_in(outer.messages)["o1"] == ("inner answer", False)


def test_cancel_ends_nested_runs_and_reset_clears_them():
    engine, outer, inner = nested_team()
    engine.step([tool_use("m1", "outer", {"task": "plan"})])
    outer.step([tool_use("o1", "inner", {"task": "t"})])
    assert outer.active_subagents() == [inner] and inner.is_running()
    engine.cancel()
    assert not inner.is_running() and not outer.is_running()
    assert results_in(outer.messages)["o1"] == ("Error: Cancelled", True)
    assert results_in(engine.messages)["m1"] == ("Error: Cancelled", True)
    engine.reset()
    assert outer.messages == [] and inner.messages == []


def test_async_model_of_a_nested_subagent_is_refused_by_run_naming_its_path():
    engine, outer, inner = nested_team()

    async def slow(messages, tools):
        return "never"

    with pytest.raises(TypeError, match="outer/inner"):
        tallwick.run(engine, Scripted(), "go", subagent_models={"outer/inner": slow})
    inner.register_tool(slow, "slow", "an async tool")
    with pytest.raises(TypeError, match="tool 'slow' of subagent 'outer/inner'"):
        tallwick.run(engine, Scripted(), "go")


def test_cancelling_arun_stops_a_nested_subagents_command_and_answers_every_call(tmp_path):
    started = tmp_path / "started"
    engine = tw.Engine(tools=False)
    outer = tw.SubAgent("Plans", None)
    inner = tw.SubAgent("Runs commands", None, tools=["Bash"])
    outer.add_subagent("inner", inner)
    engine.add_subagent("outer", outer)
    main = Scripted([tool_use("m1", "outer", {"task": "plan"})])
    models = {"outer": Scripted([tool_use("o1", "inner", {"task": "wait"})]),
              "outer/inner": Scripted([tool_use("i1", "Bash", {"command": f"touch {started}; sleep 30"})])}

    async def cancelled_run():
        task = asyncio.ensure_future(tallwick.arun(engine, main, "go", subagent_models=models))
        while not started.exists():
            await asyncio.sleep(0.02)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(asyncio.wait_for(cancelled_run(), 20))
    assert not outer.is_running() and not inner.is_running()
    assert results_in(inner.messages)["i1"] == ("Error: Cancelled", True)
    assert results_in(outer.messages)["o1"] == ("Error: Cancelled", True)
    assert results_in(engine.messages)["m1"] == ("Error: Cancelled", True)
