"""The events of a run: one frozen dataclass per kind, with .kind, .agent and .data as before."""

import dataclasses

import pytest

import tallwick


def use(id, name, **input):
    return {"type": "tool_use", "id": id, "name": name, "input": input}


def run_with_events():
    engine = tallwick.Engine(tools=False)
    engine.register_tool(lambda n: n * 2, "double", "Doubles")
    engine.add_subagent("helper", tallwick.SubAgent("Helps", lambda messages, tools: "helped"))
    responses = iter([[{"type": "text", "text": "working"}, use("1", "double", n=2), use("2", "helper", task="t")],
                      "done"])
    events = []
    tallwick.run(engine, lambda messages, tools: next(responses), "go", on_event=events.append)
    return events


def test_each_kind_is_its_own_class_with_the_same_kind_agent_and_data():
    events = run_with_events()
    assert [(type(e).__name__, e.kind, e.agent, e.data) for e in events] == [
        ("UserEvent", "user", "main", {"content": "go"}),
        ("TextEvent", "text", "main", {"text": "working"}),
        ("ToolCallEvent", "tool_call", "main", {"id": "1", "name": "double", "input": {"n": 2}}),
        ("ToolCallEvent", "tool_call", "main", {"id": "2", "name": "helper", "input": {"task": "t"}}),
        ("SubagentStartEvent", "subagent_start", "helper", {"task": "t"}),
        ("TextEvent", "text", "helper", {"text": "helped"}),
        ("SubagentDoneEvent", "subagent_done", "helper", {"text": "helped"}),
        ("ToolResultEvent", "tool_result", "main", {"id": "1", "content": "4", "is_error": False}),
        ("ToolResultEvent", "tool_result", "main", {"id": "2", "content": "helped", "is_error": False}),
        ("TextEvent", "text", "main", {"text": "done"}),
        ("FinalEvent", "final", "main", {"text": "done"}),
    ]
    assert all(isinstance(e, tallwick.Event) for e in events)


def test_events_can_be_matched_and_not_changed():
    described = []
    for event in run_with_events():
        match event:
            case tallwick.ToolCallEvent(name=name, input=tool_input):
                described.append(f"call {name} {tool_input}")
            case tallwick.ToolResultEvent(id=call_id, content=content):
                described.append(f"result {call_id} {content}")
            case tallwick.FinalEvent(text=text):
                described.append(f"answer {text}")
    assert described == ["call double {'n': 2}", "call helper {'task': 't'}", "result 1 4", "result 2 helped",
                         "answer done"]
    with pytest.raises(dataclasses.FrozenInstanceError):
        run_with_events()[0].agent = "other"


def test_usage_events_carry_the_four_counts():
    event = tallwick.UsageEvent("main", input_tokens=5, output_tokens=2)
    assert event.data == {"input_tokens": 5, "output_tokens": 2, "cache_read_tokens": 0, "cache_write_tokens": 0}
    assert event == tallwick.UsageEvent("main", 5, 2) and event.kind == "usage"
