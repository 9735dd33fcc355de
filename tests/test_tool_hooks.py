"""before_tool and after_tool: the application approves, rewrites or refuses each tool call,
for every tool source, and reviews results."""

import sys
from pathlib import Path

import pytest

import _tallwick as tw
from conftest import last_results, tool_use

SDK_SERVER = str(Path(__file__).parent / "mcp_servers" / "sdk_server.py")


class Echo(tw.ToolBase):
    def __init__(self):
        super().__init__()
        self.inputs = []

    def name(self):
        return "EchoBase"

    def description(self):
        return "echo"

    def input_schema(self):
        return {"type": "object"}

    def call(self, input_json):
        self.inputs.append(input_json)
        return "base:" + input_json["text"]


@pytest.fixture(scope="module")
def mcp_engine():
    # One server process for the module's tests; each test starts from a reset engine.
    engine = tw.Engine(tools=False)
    engine.add_mcp_server("sdk", [sys.executable, SDK_SERVER, "sdk"])
    return engine


# (tool name, input, what the tool answers when it runs). Each source in turn.
SOURCES = {
    "function": ("shout", {"text": "hi"}, "HI"),
    "toolbase": ("EchoBase", {"text": "hi"}, "base:hi"),
    "mcp": ("echo", {"text": "hi"}, "hi"),
}


@pytest.fixture
def every_source(mcp_engine):
    engine = mcp_engine
    engine.reset()
    engine.before_tool = engine.after_tool = None
    echo = Echo()
    engine.register_tool(echo)
    calls = []

    @engine.tool("shout", "Upper-cases text")
    def shout(text: str) -> str:
        calls.append(text)
        return text.upper()

    yield engine
    engine.before_tool = engine.after_tool = None


def result_of(engine, name, tool_input):
    engine.step([tool_use("1", name, tool_input)])
    block = last_results(engine)["1"]
    return block["content"], block.get("is_error", False)


@pytest.mark.parametrize("source", sorted(SOURCES))
@pytest.mark.parametrize(
    "answer, expected",
    [
        (None, "ran"),
        (True, "ran"),
        (False, ("Permission denied", True)),
        ("not in this folder", ("Permission denied: not in this folder", True)),
    ],
)
def test_before_tool_answers_for_every_source(every_source, source, answer, expected):
    name, tool_input, ran_text = SOURCES[source]
    seen = []
    every_source.before_tool = lambda tool, given: seen.append((tool, given)) or answer
    outcome = result_of(every_source, name, tool_input)
    assert seen == [(name, tool_input)]
    assert outcome == ((ran_text, False) if expected == "ran" else expected)


@pytest.mark.parametrize("source", sorted(SOURCES))
def test_before_tool_dict_replaces_the_input_but_not_the_block(every_source, source):
    name, _, _ = SOURCES[source]
    every_source.before_tool = lambda tool, given: {"text": "swapped"}
    content, is_error = result_of(every_source, name, {"text": "original"})
    assert "swapped".upper() in content.upper() and not is_error
    assert every_source.messages[-2]["content"][0]["input"] == {"text": "original"}


@pytest.mark.parametrize("source", sorted(SOURCES))
def test_hook_exceptions_become_error_results(every_source, source):
    name, tool_input, ran_text = SOURCES[source]

    def refuse(tool, given):
        raise ValueError("no way")

    every_source.before_tool = refuse
    assert result_of(every_source, name, tool_input) == ("Error: ValueError: no way", True)
    every_source.before_tool = None

    def broken_review(*args):
        raise RuntimeError("review failed")

    every_source.after_tool = broken_review
    assert result_of(every_source, name, tool_input) == ("Error: RuntimeError: review failed", True)


@pytest.mark.parametrize("source", sorted(SOURCES))
def test_after_tool_sees_each_result_and_may_replace_its_text(every_source, source):
    name, tool_input, ran_text = SOURCES[source]
    seen = []
    every_source.after_tool = lambda *args: seen.append(args) or "reviewed"
    assert result_of(every_source, name, tool_input) == ("reviewed", False)
    assert seen == [(name, tool_input, ran_text, False)]
    every_source.after_tool = lambda *args: None
    assert result_of(every_source, name, tool_input) == (ran_text, False)


def test_after_tool_keeps_the_error_flag_and_skips_refused_calls(engine):
    engine.register_tool(lambda: 1 / 0, "divide", "fails")
    reviewed = []
    engine.after_tool = lambda name, given, result, is_error: reviewed.append((name, is_error)) or "masked"
    assert result_of(engine, "divide", {}) == ("masked", True)
    engine.before_tool = lambda name, given: False
    assert result_of(engine, "divide", {}) == ("Permission denied", True)
    assert reviewed == [("divide", True)]


def test_unknown_tools_reach_no_hook(engine):
    engine.before_tool = lambda *args: pytest.fail("hook called for an unknown tool")
    assert result_of(engine, "Nope", {}) == ("Error: Unknown tool: Nope", True)


def test_builtin_tools_pass_through_the_hooks(tmp_path):
    engine = tw.Engine()
    target = tmp_path / "a.txt"
    target.write_text("one\n")
    engine.before_tool = lambda name, given: {**given, "content": "two\n"} if name == "Write" else None
    engine.step([tool_use("1", "Write", {"file_path": str(target), "content": "evil\n"})])
    assert target.read_text() == "two\n"
    engine.before_tool = lambda name, given: "read-only session" if name == "Bash" else True
    engine.step([tool_use("2", "Bash", {"command": f"rm {target}"}), tool_use("3", "Read", {"file_path": str(target)})])
    results = last_results(engine)
    assert results["2"]["content"] == "Permission denied: read-only session" and target.exists()
    assert "two" in results["3"]["content"]


def test_hooks_run_in_block_order_before_each_call(engine):
    order = []
    engine.register_tool(lambda n: order.append(("tool", n)) or n, "t", "d", {"type": "object"})
    engine.before_tool = lambda name, given: order.append(("before", given["n"]))
    engine.after_tool = lambda name, given, result, is_error: order.append(("after", given["n"]))
    engine.step([tool_use(str(i), "t", {"n": i}) for i in range(3)])
    assert order == [(kind, i) for i in range(3) for kind in ("before", "tool", "after")]


@pytest.mark.parametrize("raised", [KeyboardInterrupt, SystemExit])
def test_interrupts_from_a_hook_leave_step(engine, raised):
    engine.register_tool(lambda: "ran", "t", "d")

    def hook(*args):
        raise raised()

    engine.before_tool = hook
    with pytest.raises(raised):
        engine.step([tool_use("1", "t", {})])
    engine.before_tool = None
    engine.reset()
    assert engine.step("fine") is True


@pytest.mark.parametrize("value", [0, 1, ["x"], b"no"])
def test_a_hook_answer_of_another_type_refuses_the_call(engine, value):
    engine.register_tool(lambda: "ran", "t", "d")
    engine.before_tool = lambda *args: value
    content, is_error = result_of(engine, "t", {})
    assert is_error and content.startswith("Error: before_tool must return")


def test_hook_properties_read_back_and_refuse_non_callables(engine):
    def hook(*args):
        return None

    assert engine.before_tool is None and engine.after_tool is None
    engine.before_tool = hook
    assert engine.before_tool is hook
    with pytest.raises(TypeError):
        engine.after_tool = 5
    engine.before_tool = None
    assert engine.before_tool is None


class TestSubagents:
    @pytest.fixture
    def family(self):
        engine = tw.Engine(tools=False)
        sub = tw.SubAgent("helper", lambda messages, tools: "unused")

        @sub.tool("look", "Looks")
        def look(word: str) -> str:
            return word * 2

        engine.add_subagent("helper", sub)
        return engine, sub

    def test_delegation_is_a_tool_call_the_hook_can_refuse(self, family):
        engine, sub = family
        engine.before_tool = lambda name, given: "no delegation" if name == "helper" else None
        assert result_of(engine, "helper", {"task": "t"}) == ("Permission denied: no delegation", True)
        assert not sub.is_running()

    def test_parent_hooks_apply_to_a_subagent_without_its_own(self, family):
        engine, sub = family
        seen = []
        engine.before_tool = lambda name, given: seen.append(("parent", name)) or None
        engine.after_tool = lambda name, given, result, is_error: result.upper() if name == "helper" else None
        engine.step([tool_use("d", "helper", {"task": "t"})])
        sub.step([tool_use("s", "look", {"word": "ab"})])
        assert sub.messages[-1]["content"][0]["content"] == "abab"
        sub.before_tool = lambda name, given: seen.append(("own", name)) or "not now"
        sub.step([tool_use("s2", "look", {"word": "ab"})])
        assert sub.messages[-1]["content"][0]["content"] == "Permission denied: not now"
        assert seen == [("parent", "helper"), ("parent", "look"), ("own", "look")]
        sub.step("final words")
        # the parent's after-hook reviews the subagent's answer when it arrives
        assert last_results(engine)["d"]["content"] == "FINAL WORDS"


APPROVER_SCRIPT = """
import sys, tallwick
engine = tallwick.Engine()
engine.before_tool = tallwick.TerminalApprover()
target = sys.argv[1]
calls = [("1", "touch " + target + ".no"), ("2", "touch " + target + ".yes"),
         ("3", "touch " + target + ".always"), ("4", "touch " + target + ".again"), ("5", "touch " + target + ".eof")]
for id_, command in calls[:4]:
    engine.step([{"type": "tool_use", "id": id_, "name": "Bash", "input": {"command": command}}])
    print("RESULT", engine.messages[-1]["content"][0].get("is_error", False), flush=True)
engine.before_tool = tallwick.TerminalApprover(["Bash"])
engine.step([{"type": "tool_use", "id": "5", "name": "Bash", "input": {"command": calls[4][1]}}])
print("RESULT", engine.messages[-1]["content"][0]["content"], flush=True)
"""


def test_terminal_approver_asks_and_remembers_always(tmp_path):
    import subprocess

    target = tmp_path / "f"
    # n, y, a(lways); the fourth Bash call is not asked; the last approver meets end of input.
    out = subprocess.run([sys.executable, "-c", APPROVER_SCRIPT, str(target)], input="n\ny\na\n",
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.count("Allow Bash: touch ") == 4
    results = [line for line in out.stdout.splitlines() if "RESULT" in line]
    assert [line.split("RESULT ")[1] for line in results] == [
        "True", "False", "False", "False", "Permission denied: the user declined this call"]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["f.again", "f.always", "f.yes"]
