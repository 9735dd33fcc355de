"""The tallwick package: re-exports, the run loop and its events."""

import subprocess
import sys

import pytest

import _tallwick
import tallwick


def test_reexports_the_module():
    for name in ["Engine", "SubAgent", "ToolBase", "Compact", "default_tools", "sandbox_available", "__version__"]:
        assert getattr(tallwick, name) is getattr(_tallwick, name)


def test_import_needs_no_client_library():
    code = "import sys, tallwick; print(sorted(m for m in ('anthropic', 'openai') if m in sys.modules))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"


def scripted(responses):
    calls = []

    def model(messages, tools):
        calls.append((messages, tools))
        return responses[len(calls) - 1]

    model.calls = calls
    return model


def use(id, name, **input):
    return {"type": "tool_use", "id": id, "name": name, "input": input}


def test_run_drives_tools_and_subagents_to_the_end():
    engine = tallwick.Engine(system_prompt="be brief", tools=False)

    @engine.tool("double", "Doubles a number")
    def double(n: int) -> int:
        return n * 2

    helper_model = scripted([[use("h1", "shout", text="hi")], "HI was shouted"])
    helper = tallwick.SubAgent("Shouts", helper_model)

    @helper.tool("shout", "Upper-cases text")
    def shout(text: str) -> str:
        return text.upper()

    engine.add_subagent("helper", helper)
    main_model = scripted([[use("1", "double", n=21), use("2", "helper", task="shout hi")], "done: 42"])
    events = []
    answer = tallwick.run(engine, main_model, "please", on_event=events.append)

    assert answer == "done: 42" and engine.done
    first_messages, first_tools = main_model.calls[0]
    assert first_messages[0] == {"role": "system", "content": "be brief"}
    assert [t["name"] for t in first_tools] == ["double", "helper"]
    assert engine.messages[2]["content"] == [
        {"content": "42", "tool_use_id": "1", "type": "tool_result"},
        {"content": "HI was shouted", "tool_use_id": "2", "type": "tool_result"},
    ]
    assert helper_model.calls[0][0][0] == {"content": "Shouts", "role": "system"}
    kinds = [(e.kind, e.agent) for e in events]
    assert kinds == [
        ("user", "main"), ("tool_call", "main"), ("tool_call", "main"),
        ("subagent_start", "helper"), ("tool_call", "helper"), ("tool_result", "helper"), ("text", "helper"),
        ("subagent_done", "helper"),
        ("tool_result", "main"), ("tool_result", "main"), ("text", "main"), ("final", "main"),
    ]


def test_run_stops_at_the_turn_limit():
    engine = tallwick.Engine(tools=False)
    model = scripted([[use(str(i), "missing")] for i in range(10)])
    with pytest.raises(tallwick.TurnLimitExceeded):
        tallwick.run(engine, model, "go", max_turns=3)
    assert engine.turn_count == 3


def test_step_after_done_reads_clearly():
    engine = tallwick.Engine(tools=False)
    tallwick.run(engine, scripted(["bye"]), "hi")
    with pytest.raises(ValueError, match="after engine is done. Call reset"):
        tallwick.run(engine, scripted(["again"]))
