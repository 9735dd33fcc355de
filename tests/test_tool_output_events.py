"""ToolOutputEvent: what a Bash command prints reaches arun's on_event while the command still runs."""

import asyncio

import pytest

import tallwick


def bash_run(command, on_event, driver="arun"):
    """Runs one Bash call (no workspace) and a final answer; the tool_result block's content."""
    engine = tallwick.Engine()
    responses = iter([[{"type": "tool_use", "id": "b1", "name": "Bash",
                        "input": {"command": command, "timeout": 20000}}], "done"])

    def model(messages, tools):
        return next(responses)

    if driver == "arun":
        asyncio.run(tallwick.arun(engine, model, "go", on_event=on_event))
    else:
        tallwick.run(engine, model, "go", on_event=on_event)
    return engine.messages[2]["content"][0]["content"]


def test_output_arrives_while_the_command_runs(tmp_path):
    go = tmp_path / "go"
    outputs = []

    def on_event(event):
        if isinstance(event, tallwick.ToolOutputEvent):
            outputs.append(event)
            if "first piece" in "".join(e.text for e in outputs):
                go.touch()  # the command goes on only once its first output was told

    result = bash_run(f"echo first piece; while [ ! -e {go} ]; do sleep 0.05; done; echo second piece", on_event)
    assert result == "first piece\nsecond piece\n"
    assert "".join(e.text for e in outputs) == result
    assert {(e.agent, e.id, e.kind) for e in outputs} == {("main", "b1", "tool_output")}


def test_a_character_split_between_reads_is_told_whole():
    outputs = []
    result = bash_run(r"printf '\342\202'; sleep 0.3; printf '\254 done\n'",
                      lambda event: outputs.append(event.text) if event.kind == "tool_output" else None)
    assert result == "€ done\n"
    assert "".join(outputs) == "€ done\n"


@pytest.mark.sanitizer_unsuitable
def test_a_flood_of_output_is_told_in_bounded_pieces_ending_with_its_end():
    outputs = []
    result = bash_run("seq 1 400000; echo the end",
                      lambda event: outputs.append(event.text) if event.kind == "tool_output" else None)
    assert result.endswith("399999\n400000\nthe end\n")
    assert outputs and all(len(text.encode()) <= 16 * 1024 for text in outputs)
    assert "".join(outputs).endswith("400000\nthe end\n")


def test_run_and_arun_without_on_event_tell_no_output():
    events = []
    assert bash_run("echo quiet", events.append, driver="run") == "quiet\n"
    assert "tool_output" not in {event.kind for event in events}
    assert bash_run("echo quiet", None) == "quiet\n"


def test_a_failing_on_event_stops_the_running_command(tmp_path):
    def on_event(event):
        if event.kind == "tool_output":
            raise RuntimeError("the screen is gone")

    engine = tallwick.Engine()
    responses = iter([[{"type": "tool_use", "id": "b1", "name": "Bash",
                        "input": {"command": "echo started; sleep 30", "timeout": 60000}}], "done"])
    with pytest.raises(RuntimeError, match="the screen is gone"):
        asyncio.run(tallwick.arun(engine, lambda messages, tools: next(responses), "go", on_event=on_event))
    assert engine.messages[2]["content"][0]["content"] == "Error: Cancelled"
