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


def test_step_after_done_reads_clearly_and_run_without_a_prompt_gives_the_answer():
    engine = tallwick.Engine(tools=False)
    tallwick.run(engine, scripted(["bye"]), "hi")
    with pytest.raises(ValueError, match="after engine is done. Call reset"):
        engine.step("again")
    model = scripted(["again"])
    assert tallwick.run(engine, model) == "bye" and model.calls == []


def test_run_answers_a_second_call_to_a_busy_subagent_and_goes_on():
    # Models do call one tool twice in one response; the subagent holds one
    # task at a time, so the second call must get an answer, not wait for ever.
    engine = tallwick.Engine(tools=False)
    helper_model = scripted(["first answer", "second answer"])
    engine.add_subagent("helper", tallwick.SubAgent("Helps", helper_model))
    main_model = scripted([
        [use("a", "helper", task="same words"), use("b", "helper", task="same words")],
        [use("c", "helper", task="second task")],
        "all done",
    ])
    events = []
    answer = tallwick.run(engine, main_model, "go", on_event=events.append)

    assert answer == "all done"
    first_results = engine.messages[2]["content"]
    assert first_results[0] == {"content": "first answer", "tool_use_id": "a", "type": "tool_result"}
    assert first_results[1]["tool_use_id"] == "b" and first_results[1]["is_error"] is True
    assert "busy" in first_results[1]["content"] and "again" in first_results[1]["content"]
    assert engine.messages[4]["content"] == [
        {"content": "second answer", "tool_use_id": "c", "type": "tool_result"}]
    starts = [e for e in events if e.kind == "subagent_start"]
    assert [(e.agent, e.data["task"]) for e in starts] == [("helper", "same words"), ("helper", "second task")]
    assert len(helper_model.calls) == 2


def test_run_names_a_subagent_by_the_block_that_started_it():
    # Two names for two subagents given the same task text: each start event
    # carries the name its own block used.
    engine = tallwick.Engine(tools=False)
    engine.add_subagent("left", tallwick.SubAgent("L", scripted(["from left"])))
    engine.add_subagent("right", tallwick.SubAgent("R", scripted(["from right"])))
    main_model = scripted([[use("1", "left", task="same"), use("2", "right", task="same")], "ok"])
    events = []
    tallwick.run(engine, main_model, "go", on_event=events.append)
    assert [e.agent for e in events if e.kind == "subagent_done"] == ["left", "right"]
    assert [b["content"] for b in engine.messages[2]["content"]] == ["from left", "from right"]
