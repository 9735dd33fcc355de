"""A conversation goes on: a new prompt on a finished engine (or a finished session) opens the
next turn with the history kept, and asking a finished conversation again without a prompt
gives its stored answer without calling the model."""

import logging

import pytest

import tallwick
from test_run_checks import drive, scripted


def said(messages):
    """(role, text) of each message, the text of a one-block message read from its block."""
    def text(content):
        return content if isinstance(content, str) else content[0].get("text")
    return [(message["role"], text(message["content"])) for message in messages]


THREE_TURNS = [("user", "q1"), ("assistant", "a1"), ("user", "q2"), ("assistant", "a2"), ("user", "q3"),
               ("assistant", "a3")]


@pytest.mark.parametrize("runner", ["run", "arun"])
def test_three_turns_on_one_engine_go_on_with_the_history(runner):
    engine = tallwick.Engine("Be brief.", tools=False)
    model = scripted(["a1", "a2", "a3"])
    answers = [drive(runner, engine, model, prompt) for prompt in ("q1", "q2", "q3")]
    assert answers == ["a1", "a2", "a3"] and engine.done and engine.last_answer == "a3"
    assert said(engine.messages) == THREE_TURNS
    # Each call saw the system prompt and every earlier turn, ending with its own question.
    assert [said(messages[1:]) for messages in model.calls] == [THREE_TURNS[:1], THREE_TURNS[:3], THREE_TURNS[:5]]
    assert all(messages[0] == {"role": "system", "content": "Be brief."} for messages in model.calls)


@pytest.mark.parametrize("runner", ["run", "arun"])
def test_a_second_turn_runs_tools_again(runner):
    engine = tallwick.Engine(tools=False)
    seen = []
    engine.register_tool(lambda city: seen.append(city) or f"sunny in {city}", "weather", "Weather of a city")
    use = lambda id, city: [{"type": "tool_use", "id": id, "name": "weather", "input": {"city": city}}]
    model = scripted([use("1", "Oslo"), "Oslo: sunny", use("2", "Rome"), "Rome: sunny"])
    assert drive(runner, engine, model, "Oslo?") == "Oslo: sunny"
    assert drive(runner, engine, model, "And Rome?") == "Rome: sunny"
    assert seen == ["Oslo", "Rome"] and engine.turn_count == 2 and len(engine.messages) == 8


@pytest.mark.parametrize("runner", ["run", "arun"])
def test_three_turns_through_a_session_with_a_fresh_engine_each_time(runner, tmp_path):
    model = scripted(["a1", "a2", "a3"])
    for prompt, answer in (("q1", "a1"), ("q2", "a2"), ("q3", "a3")):
        with tallwick.SQLiteSession("chat", tmp_path / "chat.db") as session:
            assert drive(runner, tallwick.Engine(tools=False), model, prompt, session=session) == answer
    with tallwick.SQLiteSession("chat", tmp_path / "chat.db") as session:
        engine = tallwick.Engine(tools=False)
        # A finished session asked again: the stored answer, the model not called.
        assert drive(runner, engine, model, None, session=session) == "a3"
        assert said(engine.messages) == THREE_TURNS and len(model.calls) == 3


@pytest.mark.parametrize("runner", ["run", "arun"])
def test_three_turns_through_a_session_on_one_engine(runner, tmp_path):
    engine = tallwick.Engine(tools=False)
    model = scripted(["a1", "a2", "a3"])
    with tallwick.SQLiteSession("chat", tmp_path / "chat.db") as session:
        for prompt in ("q1", "q2", "q3"):
            drive(runner, engine, model, prompt, session=session)
    with tallwick.SQLiteSession("chat", tmp_path / "chat.db") as session:
        reloaded = tallwick.Engine(tools=False)
        assert drive(runner, reloaded, scripted(["a4"]), "q4", session=session) == "a4"
    assert said(reloaded.messages) == THREE_TURNS + [("user", "q4"), ("assistant", "a4")]


@pytest.mark.parametrize("runner", ["run", "arun"])
def test_a_finished_engine_asked_without_a_prompt_answers_from_its_history(runner):
    engine = tallwick.Engine(tools=False)
    tallwick.run(engine, scripted(["bye"]), "hi")
    model = scripted(["never"])
    assert drive(runner, engine, model, None) == "bye"
    assert model.calls == [] and len(engine.messages) == 2 and engine.done


def test_a_user_message_opens_the_next_turn_and_nothing_else_does():
    engine = tallwick.Engine(tools=False)
    engine.add("user", "hi")
    assert engine.step("hello") is True and engine.done
    engine.add("assistant", "a note")
    assert engine.done  # only a user message opens a turn
    with pytest.raises(ValueError, match=r"^Cannot call step\(\) after engine is done\."):
        engine.step("again")
    engine.add("user", [{"type": "text", "text": "more"}])
    assert not engine.done and engine.last_answer == "hello"
    assert engine.step("more to say") is True and engine.last_answer == "more to say"
    assert len(engine.messages) == 5


# --- tool failures reach the application --------------------------------------------------

@pytest.mark.parametrize("runner", ["run", "arun"])
def test_a_tool_exception_reaches_its_result_event_and_the_log(runner, caplog):
    engine = tallwick.Engine(tools=False)

    @engine.tool("divide", "Divides a by b")
    def divide(a: int, b: int) -> str:
        return str(a / b)

    events = []
    model = scripted([[{"type": "tool_use", "id": "d1", "name": "divide", "input": {"a": 1, "b": 0}},
                       {"type": "tool_use", "id": "d2", "name": "divide", "input": {"a": 4, "b": 2}}], "done"])
    with caplog.at_level(logging.ERROR, logger="tallwick"):
        assert drive(runner, engine, model, "go", on_event=events.append) == "done"
    results = {event.id: event for event in events if event.kind == "tool_result"}
    assert isinstance(results["d1"].exception, ZeroDivisionError) and results["d1"].is_error
    assert "exception" in results["d1"].data and results["d1"].data["exception"] is results["d1"].exception
    # The model still gets the error result; a result without an exception reads as before.
    assert results["d2"].exception is None and results["d2"].data == {"id": "d2", "content": "2.0", "is_error": False}
    records = [record for record in caplog.records if record.name == "tallwick"]
    assert len(records) == 1 and "divide" in records[0].getMessage()
    assert records[0].exc_info[0] is ZeroDivisionError


def test_a_subagents_tool_exception_is_told_under_its_name():
    engine = tallwick.Engine(tools=False)
    helper = tallwick.SubAgent("Helps", scripted([[{"type": "tool_use", "id": "h1", "name": "fail", "input": {}}],
                                                  "helped"]))
    helper.register_tool(lambda: 1 / 0, "fail", "Fails")
    engine.add_subagent("helper", helper)
    events = []
    model = scripted([[{"type": "tool_use", "id": "m1", "name": "helper", "input": {"task": "x"}}], "done"])
    assert tallwick.run(engine, model, "go", on_event=events.append) == "done"
    failures = [(event.agent, event.id, type(event.exception)) for event in events
                if event.kind == "tool_result" and event.exception is not None]
    assert failures == [("helper", "h1", ZeroDivisionError)]


def test_a_toolbase_tools_exception_reaches_its_result_event():
    class Flaky(tallwick.ToolBase):
        def name(self):
            return "flaky"

        def description(self):
            return "Fails"

        def call(self, input):
            raise OSError(f"disk gone for {input['path']}")

    engine = tallwick.Engine(tools=False)
    engine.register_tool(Flaky())
    events = []
    model = scripted([[{"type": "tool_use", "id": "f1", "name": "flaky", "input": {"path": "/x"}}], "done"])
    assert tallwick.run(engine, model, "go", on_event=events.append) == "done"
    [result] = [event for event in events if event.kind == "tool_result"]
    assert isinstance(result.exception, OSError) and str(result.exception) == "disk gone for /x"


@pytest.mark.parametrize("hook", ["before_tool", "after_tool"])
def test_a_hooks_exception_reaches_the_result_event_and_the_log(hook, caplog):
    engine = tallwick.Engine(tools=False)
    engine.register_tool(lambda: "ran", "act", "Acts")

    def broken(*arguments):
        raise LookupError(f"{hook} lost its table")

    setattr(engine, hook, broken)
    events = []
    model = scripted([[{"type": "tool_use", "id": "a1", "name": "act", "input": {}}], "done"])
    with caplog.at_level(logging.ERROR, logger="tallwick"):
        assert tallwick.run(engine, model, "go", on_event=events.append) == "done"
    [result] = [event for event in events if event.kind == "tool_result"]
    assert result.is_error and isinstance(result.exception, LookupError)
    assert [record.getMessage() for record in caplog.records if record.name == "tallwick"] == [
        f"{hook} hook for tool 'act' raised LookupError: {hook} lost its table"]


def test_the_defer_class_returned_by_a_hook_defers_the_call():
    engine = tallwick.Engine(tools=False)
    engine.register_tool(lambda: "wiped", "wipe", "Wipes")
    engine.before_tool = lambda name, input: tallwick.Defer
    model = scripted([[{"type": "tool_use", "id": "w", "name": "wipe", "input": {}}], "wiped it"])
    paused = tallwick.run(engine, model, "wipe")
    assert isinstance(paused, tallwick.Paused) and [call["id"] for call in paused.pending] == ["w"]
    engine.resolve("w")
    assert tallwick.run(engine, model, None, resume=True) == "wiped it"
