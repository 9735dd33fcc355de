"""tallwick.arun: the asyncio loop gives run's results and events, keeps the event loop free while
tools work, reports streamed text and usage, and can be cancelled at any point of a conversation."""

import asyncio
import pathlib
import threading
import time
import uuid

import pytest

import tallwick


def use(id, name, **input):
    return {"type": "tool_use", "id": id, "name": name, "input": input}


def scripted(responses, kind="plain"):
    """A model answering `responses` in turn; kind "async" makes it a coroutine function."""
    calls = []

    def answer(messages, tools):
        calls.append((messages, tools))
        return responses[len(calls) - 1]

    async def answer_async(messages, tools):
        await asyncio.sleep(0)
        return answer(messages, tools)

    model = answer_async if kind == "async" else answer
    model.calls = calls
    return model


def reporting(responses, usage_by_call):
    """A plain model that streams each text answer in two pieces and reports token counts."""
    calls = []

    def model(messages, tools, *, on_text=None, on_usage=None):
        response = responses[len(calls)]
        calls.append(messages)
        if isinstance(response, str):
            on_text(response[: len(response) // 2])
            on_text(response[len(response) // 2:])
        on_usage(usage_by_call[len(calls) - 1])
        return response

    return model


def event_sink(kind):
    events = []
    if kind == "plain":
        return events, events.append

    async def collect(event):
        await asyncio.sleep(0)
        events.append(event)

    return events, collect


def doubling_engine_with_helper(helper_model):
    engine = tallwick.Engine(system_prompt="be brief", tools=False)

    @engine.tool("double", "Doubles a number")
    def double(n: int) -> int:
        return n * 2

    helper = tallwick.SubAgent("Shouts", helper_model)

    @helper.tool("shout", "Upper-cases text")
    def shout(text: str) -> str:
        return text.upper()

    engine.add_subagent("helper", helper)
    return engine


MAIN_SCRIPT = [[use("1", "double", n=21), use("2", "helper", task="shout hi")], "done: 42"]
HELPER_SCRIPT = [[use("h1", "shout", text="hi")], "HI was shouted"]


@pytest.mark.parametrize("model_kind", ["plain", "async"])
@pytest.mark.parametrize("sink_kind", ["plain", "async"])
def test_arun_gives_what_run_gives(model_kind, sink_kind):
    expected_engine = doubling_engine_with_helper(scripted(HELPER_SCRIPT))
    expected_events = []
    expected = tallwick.run(expected_engine, scripted(MAIN_SCRIPT), "please", on_event=expected_events.append)

    engine = doubling_engine_with_helper(scripted(HELPER_SCRIPT, model_kind))
    events, sink = event_sink(sink_kind)
    answer = asyncio.run(tallwick.arun(engine, scripted(MAIN_SCRIPT, model_kind), "please", on_event=sink))

    assert answer == expected == "done: 42"
    assert events == expected_events
    assert engine.messages == expected_engine.messages


@pytest.mark.parametrize("runner", ["run", "arun"])
def test_streamed_text_and_usage_reach_the_caller(runner):
    main_usage = [{"input_tokens": 10, "output_tokens": 3, "cache_read_tokens": 7},
                  {"input_tokens": 12, "output_tokens": 5, "cache_write_tokens": 2}]
    helper_usage = [{"input_tokens": 4, "output_tokens": 1}, {"input_tokens": 6, "output_tokens": 2}]
    engine = doubling_engine_with_helper(reporting(HELPER_SCRIPT, helper_usage))
    model = reporting(MAIN_SCRIPT, main_usage)
    events, usage = [], tallwick.Usage()
    if runner == "run":
        answer = tallwick.run(engine, model, "please", on_event=events.append, usage=usage)
    else:
        answer = asyncio.run(tallwick.arun(engine, model, "please", on_event=events.append, usage=usage))

    assert answer == "done: 42"
    main_tail = [(e.kind, e.data) for e in events if e.agent == "main"][-5:]
    assert main_tail == [
        ("text_delta", {"text": "done"}), ("text_delta", {"text": ": 42"}),
        ("usage", {"input_tokens": 12, "output_tokens": 5, "cache_read_tokens": 0, "cache_write_tokens": 2}),
        ("text", {"text": "done: 42"}), ("final", {"text": "done: 42"})]
    helper_kinds = [e.kind for e in events if e.agent == "helper"]
    assert helper_kinds == ["subagent_start", "usage", "tool_call", "tool_result",
                            "text_delta", "text_delta", "usage", "text", "subagent_done"]
    assert usage.by_agent["main"].as_dict() == {"input_tokens": 22, "output_tokens": 8, "cache_read_tokens": 7,
                                                "cache_write_tokens": 2, "model_calls": 2}
    assert usage.by_agent["helper"].as_dict() == {"input_tokens": 10, "output_tokens": 3, "cache_read_tokens": 0,
                                                  "cache_write_tokens": 0, "model_calls": 2}
    assert usage.total.input_tokens == 32 and usage.total.model_calls == 4


@pytest.mark.parametrize("runner", ["run", "arun"])
def test_a_model_taking_any_keywords_is_called_as_before(runner):
    # Such a model may pass its keywords on to a client library; it must not get ours.
    received = []

    def model(messages, tools, **options):
        received.append(options)
        return "hi"

    engine = tallwick.Engine(tools=False)
    answer = (tallwick.run(engine, model, "go") if runner == "run"
              else asyncio.run(tallwick.arun(engine, model, "go")))
    assert answer == "hi" and received == [{}]


def test_the_event_loop_keeps_running_while_a_tool_works():
    async def main():
        engine = tallwick.Engine()
        model = scripted([[use("1", "Bash", command="sleep 1")], "slept"], "async")
        ticks = 0
        run = asyncio.ensure_future(tallwick.arun(engine, model, "sleep"))
        while not run.done():
            await asyncio.sleep(0.01)
            ticks += 1
        return await run, ticks

    answer, ticks = asyncio.run(main())
    assert answer == "slept"
    assert ticks >= 20  # about 100 when the loop is free; 0 or 1 when the step blocks it


# --- Cancellation ---------------------------------------------------------------------

def processes_mentioning(text):
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        try:
            if entry.name.isdigit() and text.encode() in (entry / "cmdline").read_bytes():
                found.append(int(entry.name))
        except OSError:
            pass
    return found


def tool_uses_without_results(messages):
    """Ids of tool_use blocks not answered by the following user message."""
    missing = []
    for index, message in enumerate(messages):
        if message["role"] != "assistant" or not isinstance(message["content"], list):
            continue
        uses = [b["id"] for b in message["content"] if b.get("type") == "tool_use"]
        following = messages[index + 1]["content"] if index + 1 < len(messages) else []
        answered = {b.get("tool_use_id") for b in following if isinstance(b, dict)}
        missing += [id for id in uses if id not in answered]
    return missing


class Hang:
    """Model that answers from a script but never returns once the script runs out."""

    def __init__(self, responses, kind):
        self.responses, self.kind = list(responses), kind
        self.entered = threading.Event()
        self.release = threading.Event()

    def plain(self, messages, tools):
        if self.responses:
            return self.responses.pop(0)
        self.entered.set()
        self.release.wait(30)
        return "too late"

    async def asynchronous(self, messages, tools):
        if self.responses:
            return self.responses.pop(0)
        self.entered.set()
        await asyncio.sleep(30)
        return "too late"

    @property
    def model(self):
        return self.asynchronous if self.kind == "async" else self.plain


def new_marker():
    """Digits that make a command line unique, usable as the fraction of a sleep time."""
    return str(uuid.uuid4().int)[:9]


def sleeper(marker):
    return {"command": f"sleep 30.{marker} && echo {marker}"}


def slow_helper(started):
    """A subagent whose one tool takes half a second: Python code is not stopped from outside,
    so its step ends when the function returns, with every result of the step cancelled."""
    helper = tallwick.SubAgent("Works slowly", scripted([[use("h1", "slow"), use("h2", "slow")]]))

    @helper.tool("slow", "Works for half a second")
    def slow() -> str:
        started.set()
        time.sleep(0.5)
        return "worked"

    return helper


def cancellation_case(where, marker):
    """(main model, helper subagent or None, a test of whether the run reached the point to cancel at, Hang)."""
    if where == "main tool":
        bash = scripted([[use("m1", "Bash", **sleeper(marker))]], "async")
        return bash, None, lambda: processes_mentioning(marker), None
    if where in ("main model, async", "main model, plain"):
        hang = Hang([], where.split(", ")[1])
        return hang.model, None, hang.entered.is_set, hang
    delegate = scripted([[use("m1", "helper", task="work"), use("m2", "Bash", command="echo parent")]], "async")
    if where == "subagent tool":
        started = threading.Event()
        return delegate, slow_helper(started), started.is_set, None
    hang = Hang([], "async")
    return delegate, tallwick.SubAgent("Never answers", hang.model), hang.entered.is_set, hang


CANCEL_POINTS = ["main tool", "main model, async", "main model, plain", "subagent tool", "subagent model"]


@pytest.mark.parametrize("where", CANCEL_POINTS)
def test_cancelling_arun_stops_the_work_and_leaves_a_valid_conversation(where):
    marker = new_marker()
    main_model, helper, reached, hang = cancellation_case(where, marker)
    engine = tallwick.Engine()
    if helper is not None:
        engine.add_subagent("helper", helper)

    async def cancel_when_reached():
        run = asyncio.ensure_future(tallwick.arun(engine, main_model, "start"))
        deadline = time.monotonic() + 10
        while not reached():
            assert time.monotonic() < deadline and not run.done(), "the run never reached the cancel point"
            await asyncio.sleep(0.02)
        started = time.monotonic()
        run.cancel()
        with pytest.raises(asyncio.CancelledError):
            await run
        took = time.monotonic() - started
        if hang is not None:
            hang.release.set()  # a plain model's thread runs on until it returns
        return took

    try:
        took = asyncio.run(cancel_when_reached())
    finally:
        if hang is not None:
            hang.release.set()

    assert took < 5, f"arun took {took:.1f}s to return after its task was cancelled"
    assert processes_mentioning(marker) == []
    assert processes_mentioning(f"sleep 30.{marker}") == []
    messages = engine.messages
    assert tool_uses_without_results(messages) == []
    if where == "main tool":
        cancelled = [b for b in messages[-1]["content"] if b["tool_use_id"] == "m1"]
        assert cancelled == [{"type": "tool_result", "tool_use_id": "m1", "content": "Error: Cancelled",
                              "is_error": True}]
    if "main model" in where:
        assert messages == [{"role": "user", "content": "start"}]
    if "subagent" in where:
        assert [b["content"] for b in messages[-1]["content"]] == ["Error: Cancelled", "parent\n"]
        assert engine.active_subagents() == []
    if where == "subagent tool":
        assert [b["content"] for b in helper.messages[-1]["content"]] == ["Error: Cancelled"] * 2

    again = asyncio.run(tallwick.arun(engine, scripted([[use("z", "Bash", command="echo again")], "fine"]), "again"))
    assert again == "fine"
    assert "again" in engine.messages[-2]["content"][0]["content"]
    assert tool_uses_without_results(engine.messages) == []


def test_a_second_cancel_while_the_step_ends_still_waits_for_it():
    # Frameworks cancel again on shutdown or time-out; the conversation must not be left half-answered.
    marker = new_marker()
    engine = tallwick.Engine()

    async def main():
        run = asyncio.ensure_future(tallwick.arun(engine, scripted([[use("m1", "Bash", **sleeper(marker))]]), "go"))
        while not processes_mentioning(marker):
            await asyncio.sleep(0.02)
        run.cancel()
        await asyncio.sleep(0)
        run.cancel()
        with pytest.raises(asyncio.CancelledError):
            await run

    asyncio.run(main())
    assert tool_uses_without_results(engine.messages) == []
    assert processes_mentioning(marker) == []
