"""A built-in tool's failure, told to the model in its text alone, is an error to monitoring: the span's
outcome and status, the run's ToolResultEvent. What the model reads stays as it was."""

import pytest
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
from opentelemetry.trace import StatusCode

import tallwick

# name: (tool, input, confined to the workspace, how the model's text begins, whether it failed)
CALLS = {
    "Read of a missing file": ("Read", {"file_path": "{ws}/missing.txt"}, False, "Error", True),
    "Write outside the workspace": ("Write", {"file_path": "{ws}/../outside.txt", "content": "x"}, True, "Error",
                                    True),
    "Bash exiting 3": ("Bash", {"command": "echo partial; exit 3"}, False, "partial\n\n[Exit code: 3]", True),
    "Bash timing out": ("Bash", {"command": "echo started; sleep 5", "timeout": 200}, False,
                        "started\n\n[Timed out after 200ms]", True),
    "Bash succeeding": ("Bash", {"command": "echo fine"}, False, "fine", False),
    "Read of a file": ("Read", {"file_path": "{ws}/here.txt"}, True, "1\tError: only this line", False),
}


@pytest.fixture
def spans():
    exporter = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    tallwick.instrument(provider)
    yield exporter
    tallwick.uninstrument()


def one_call(tmp_path, tool, given, confined):
    """Runs one call of a built-in tool through `run`: the engine, the events and what the after-hook saw."""
    ws = tmp_path / "ws"
    ws.mkdir()
    (ws / "here.txt").write_text("Error: only this line\n")
    given = {key: value.format(ws=ws) if isinstance(value, str) else value for key, value in given.items()}
    engine = tallwick.Engine(workspace=str(ws)) if confined else tallwick.Engine()
    reviewed = []
    engine.after_tool = lambda name, tool_input, text, is_error: reviewed.append(is_error)
    responses = iter([[{"type": "tool_use", "id": "c1", "name": tool, "input": given}], "done"])
    events = []
    tallwick.run(engine, lambda messages, tools: next(responses), "go", on_event=events.append)
    return engine, events, reviewed


@pytest.mark.parametrize("tool, given, confined, text, failed", CALLS.values(), ids=CALLS.keys())
def test_a_failed_builtin_call_is_an_error_to_spans_and_events_and_unchanged_to_the_model(
        tmp_path, spans, tool, given, confined, text, failed):
    engine, events, reviewed = one_call(tmp_path, tool, given, confined)

    block = engine.messages[2]["content"][0]
    assert set(block) == {"type", "tool_use_id", "content"}  # no is_error for the model, as before
    assert block["content"].startswith(text)
    assert reviewed == [False]  # the after-hook reads the flag the model gets

    [result] = [event for event in events if isinstance(event, tallwick.ToolResultEvent)]
    assert (result.id, result.content, result.is_error) == ("c1", block["content"], failed)

    [span] = [span for span in spans.get_finished_spans() if span.name == f"execute_tool {tool}"]
    assert span.attributes["tallwick.tool.outcome"] == ("error" if failed else "ok")
    assert span.status.status_code == (StatusCode.ERROR if failed else StatusCode.UNSET)
    assert span.attributes.get("error.type") == ("tool_error" if failed else None)


def test_a_failed_call_of_a_subagents_builtin_tool_is_an_error_event(tmp_path):
    responses = iter([[{"type": "tool_use", "id": "h", "name": "helper", "input": {"task": "t"}}],
                      [{"type": "tool_use", "id": "s1", "name": "Bash", "input": {"command": "exit 4"}}],
                      "helped", "done"])
    engine = tallwick.Engine(tools=False)
    engine.add_subagent("helper", tallwick.SubAgent("Helps", None, tools=["Bash"]))
    events = []
    tallwick.run(engine, lambda messages, tools: next(responses), "go", on_event=events.append)
    results = {(e.agent, e.id): (e.content, e.is_error) for e in events if isinstance(e, tallwick.ToolResultEvent)}
    assert results == {("helper", "s1"): ("\n[Exit code: 4]", True), ("main", "h"): ("helped", False)}
