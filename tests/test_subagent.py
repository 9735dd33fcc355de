# SubAgent: its own members, delegation from a parent step, forwarding, reset, weak parent, re-entrance.
import gc

import pytest

import _tallwick as tw
from conftest import tool_use


def results_of(message):
    assert message["role"] == "user"
    return [(b["tool_use_id"], b["content"], b.get("is_error", False)) for b in message["content"]]


class Echo(tw.ToolBase):
    def name(self):
        return "Echo"

    def description(self):
        return "echo"

    def input_schema(self):
        return {"type": "object"}

    def call(self, input_json):
        return "echo:" + input_json["text"]


def model(messages, tools):
    return "unused"


@pytest.fixture
def sub():
    agent = tw.SubAgent("Research agent", model)

    @agent.tool("lookup", "Look a word up")
    def lookup(word: str):
        return word.upper()

    return agent


@pytest.fixture
def parent(sub):
    engine = tw.Engine(tools=False)
    engine.register_tool(Echo())
    engine.register_tool(lambda n: n * 2, "double", "doubles")
    engine.add_subagent("researcher", sub)
    return engine


def delegate(engine, task="find X", id_="s1"):
    return engine.step([tool_use(id_, "researcher", {"task": task})])


def test_new_subagent(sub):
    assert sub.is_running() is False
    assert sub.messages == []
    assert sub.messages_with_system == [{"content": "Research agent", "role": "system"}]
    assert list(sub.messages_with_system[0]) == ["content", "role"]
    assert sub.last_answer is None
    assert sub.description == sub.system_prompt == "Research agent"
    assert sub.model is model
    assert repr(sub) == 'SubAgent(description="Research agent", running=False)'
    assert repr(tw.SubAgent('say "hi"\n', None)) == 'SubAgent(description="say \\"hi\\"\\n", running=False)'
    assert tw.SubAgent(b"raw", None).description == "raw"


def test_docstrings():
    assert tw.SubAgent.__doc__ == (
        "\nDeveloper-defined subagent.\n\n"
        "description: serves as parent LLM tool schema + child system_prompt\n"
        "model: (messages, tools) -> response_content callable\n"
    )
    assert tw.SubAgent.step.__doc__.endswith(
        "\n\nProcess model response. True=done (result auto-forwarded to parent), False=continue\n")
    assert tw.SubAgent.reset.__doc__.endswith("\n\nReset messages and state to Idle\n")
    assert tw.SubAgent.messages_with_system.__doc__ == (
        "Message list with description prepended as the system role.\n"
        "Usage: my_model(sub.messages_with_system, sub.tool_schemas())"
    )
    decorator = tw.SubAgent("d", None).tool("t", "d")
    assert (decorator.__name__, decorator.__doc__) == ("tool_decorator", "tallwick subagent tool decorator")
    # The parent's signature names the class, not a native type.
    assert "subagent: _tallwick.SubAgent" in tw.Engine.add_subagent.__doc__


def test_messages_are_read_only_copies(sub):
    with pytest.raises(AttributeError):
        sub.messages = []
    with pytest.raises(AttributeError):
        sub.messages_with_system = []
    sub.step("done")
    copy = sub.messages
    copy[0]["role"] = "changed"
    copy.clear()
    assert sub.messages == [{"content": [{"text": "done", "type": "text"}], "role": "assistant"}]


def test_own_tools_only(sub, parent):
    sub.register_tool(lambda: "x", "extra", "more", {"type": "object"})
    sub.register_tool(lambda: "y", "lookup", "replaced")
    assert [s["name"] for s in sub.tool_schemas()] == ["extra", "lookup"]
    assert sub.tool_schemas()[1]["description"] == "replaced"
    assert list(sub.tool_schemas()[0]) == ["description", "input_schema", "name"]


def test_delegation_and_forwarding_with_mixed_tools(parent, sub):
    # A ToolBase tool, the subagent and a function tool in one parent step.
    response = [
        {"type": "text", "text": "working"},
        tool_use("e1", "Echo", {"text": "hi"}),
        tool_use("s1", "researcher", {"task": "find X"}),
        tool_use("f1", "double", {"n": 21}),
    ]
    assert parent.step(response) is False
    assert [m["role"] for m in parent.messages] == ["assistant"]  # results wait for the subagent
    assert sub.messages == [{"content": "find X", "role": "user"}]
    assert sub.is_running() and repr(sub).endswith("running=True)")
    assert parent.active_subagents() == [sub] and parent.active_subagents()[0] is sub

    # The subagent runs its own tool; the parent's tools are not its tools.
    assert sub.step([tool_use("a1", "lookup", {"word": "x"}), tool_use("a2", "Echo", {"text": "no"})]) is False
    assert results_of(sub.messages[-1]) == [("a1", "X", False), ("a2", "Error: Unknown tool: Echo", True)]
    assert len(parent.messages) == 1

    assert sub.step("found X") is True
    assert sub.last_answer == "found X" and not sub.is_running()
    assert parent.active_subagents() == []
    assert len(parent.messages) == 2
    assert results_of(parent.messages[-1]) == [("e1", "echo:hi", False), ("s1", "found X", False), ("f1", "42", False)]
    assert "is_error" not in parent.messages[-1]["content"][1]
    # The parent carries on with the answer.
    assert parent.step("all done") is True


@pytest.mark.parametrize(
    "tool_input, task",
    [({"task": "t"}, "t"), ({"goal": "g", "n": 1}, '{"goal":"g","n":1}'), ({}, "{}")],
)
def test_task_text(parent, sub, tool_input, task):
    parent.step([tool_use("s1", "researcher", tool_input)])
    assert sub.messages == [{"content": task, "role": "user"}]


@pytest.mark.parametrize("tool_input, code", [("text", "306"), ({"task": 5}, "302")])
def test_bad_task_raises(parent, tool_input, code):
    with pytest.raises(RuntimeError, match=code):
        parent.step([tool_use("s1", "researcher", tool_input)])


def test_final_response_without_text_forwards_empty_text(parent, sub):
    delegate(parent)
    assert sub.step([]) is True
    assert sub.last_answer == ""
    assert results_of(parent.messages[-1]) == [("s1", "", False)]


def test_delegation_replaces_earlier_run(parent, sub):
    sub.step("left over")
    delegate(parent, "new task")
    assert sub.messages == [{"content": "new task", "role": "user"}]
    assert sub.last_answer is None


def test_unattached_subagent_forwards_nothing(sub):
    assert sub.step([tool_use("a1", "lookup", {"word": "q"})]) is False
    assert sub.step("answer") is True
    assert sub.last_answer == "answer"


def test_second_engine_takes_over_as_parent(sub):
    first, second = tw.Engine(tools=False), tw.Engine(tools=False)
    first.add_subagent("r", sub)
    second.add_subagent("r", sub)
    first.step([tool_use("s1", "r", {"task": "x"})])
    assert sub.step("answer") is True
    assert [m["role"] for m in first.messages] == ["assistant"]  # still pending
    assert second.messages == []
    assert first.tool_names == second.tool_names == ["r"]


def test_destroyed_parent_is_not_touched(sub):
    engine = tw.Engine(tools=False)
    engine.add_subagent("r", sub)
    engine.step([tool_use("s1", "r", {"task": "x"})])
    del engine
    gc.collect()
    assert sub.step([tool_use("a1", "lookup", {"word": "y"})]) is False
    assert sub.step("answer") is True
    assert sub.last_answer == "answer"


@pytest.mark.parametrize("how", ["subagent", "engine"])
def test_reset(parent, sub, how):
    delegate(parent)
    sub.step("done")
    delegate(parent, id_="s2")
    if how == "subagent":
        sub.reset()
    else:
        parent.reset()
        assert parent.messages == []
    assert (sub.messages, sub.last_answer, sub.is_running()) == ([], None, False)
    assert [s["name"] for s in sub.tool_schemas()] == ["lookup"]
    # Reset cleared the parent link's id: finishing now forwards nothing.
    if how == "subagent":
        sub.step("late")
        assert [m["role"] for m in parent.messages] == ["assistant", "user", "assistant"]


def test_subagent_tool_errors_are_results(sub):
    sub.register_tool(lambda: 1 / 0, "boom", "d")
    sub.step([tool_use("a1", "boom", {})])
    [(id_, content, is_error)] = results_of(sub.messages[-1])
    assert is_error and content.startswith("Error (Python): ZeroDivisionError: division by zero\n\nAt:\n")


@pytest.mark.parametrize("exception", [KeyboardInterrupt, SystemExit])
def test_interrupt_leaves_subagent_step(parent, sub, exception):
    def stop():
        raise exception()

    sub.register_tool(stop, "stop", "d")
    delegate(parent)
    with pytest.raises(exception):
        sub.step([tool_use("a1", "stop", {})])
    # Neither the subagent nor its parent is left busy.
    assert sub.step("done") is True
    assert results_of(parent.messages[-1]) == [("s1", "done", False)]


def attempt(call):
    try:
        call()
    except RuntimeError as error:
        return "refused: " + str(error).split(":")[0]
    return "allowed"


@pytest.mark.parametrize(
    "side, action, outcome",
    [
        # From a parent tool while the parent's step runs.
        ("parent", lambda p, s: s.step("x"), "refused: Engine is busy"),
        ("parent", lambda p, s: s.messages, "refused: Engine is busy"),
        ("parent", lambda p, s: s.reset(), "refused: Engine is busy"),
        # From the subagent's own tool while its step runs (it holds its parent too).
        ("subagent", lambda p, s: s.step("x"), "refused: SubAgent is busy"),
        ("subagent", lambda p, s: s.register_tool(print, "p", "d"), "refused: SubAgent is busy"),
        ("subagent", lambda p, s: p.messages, "refused: Engine is busy"),
        ("subagent", lambda p, s: p.reset(), "refused: Engine is busy"),
        ("subagent", lambda p, s: tw.Engine(tools=False).add_subagent("r", s), "refused: SubAgent is busy"),
    ],
)
def test_reentrance_refused(parent, sub, side, action, outcome):
    seen = []

    def probe():
        seen.append(attempt(lambda: action(parent, sub)))
        return "probed"

    if side == "parent":
        parent.register_tool(probe, "probe", "d")
        parent.step([tool_use("p1", "probe", {})])
    else:
        sub.register_tool(probe, "probe", "d")
        delegate(parent)
        sub.step([tool_use("p1", "probe", {})])
    assert seen == [outcome]
    assert sub.step("done") is True  # nothing was left busy


def test_other_engine_cannot_restart_a_running_subagent(sub):
    other = tw.Engine(tools=False)
    other.add_subagent("r", sub)
    owner = tw.Engine(tools=False)
    owner.add_subagent("r", sub)
    seen = []
    sub.register_tool(lambda: seen.append(attempt(lambda: other.step([tool_use("o1", "r", {"task": "t"})]))),
                      "restart", "d")
    owner.step([tool_use("s1", "r", {"task": "mine"})])
    sub.step([tool_use("a1", "restart", {})])
    assert seen == ["refused: SubAgent is busy"]
    assert sub.messages[0] == {"content": "mine", "role": "user"}
    sub.step("done")
    assert results_of(owner.messages[-1]) == [("s1", "done", False)]
