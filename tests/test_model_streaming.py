"""The adapters with the real client libraries, sync and async, against a model service on 127.0.0.1:
streamed text, token usage, prompt cache breakpoints on the wire, and how failures reach the caller."""

import asyncio
import copy
import json
import re

import pytest

import tallwick
from model_service import ArgumentsText, ModelService, reported_usage, turn

anthropic = pytest.importorskip("anthropic")
openai = pytest.importorskip("openai")
from tallwick import anthropic as anthropic_adapter  # noqa: E402
from tallwick import openai as openai_adapter  # noqa: E402

APIS = ["anthropic", "chat", "responses"]
PATHS = {"anthropic": "/v1/messages", "chat": "/v1/chat/completions", "responses": "/v1/responses"}


def make_model(api, client_kind, url, **options):
    """An adapter model for `api`, on a sync or an async client of the real library."""
    if api == "anthropic":
        client_class = anthropic.AsyncAnthropic if client_kind == "async" else anthropic.Anthropic
        client = client_class(api_key="test", base_url=url, max_retries=0)
        factory = anthropic_adapter.async_model if client_kind == "async" else anthropic_adapter.model
        return factory(client, "claude-test", **options)
    client_class = openai.AsyncOpenAI if client_kind == "async" else openai.OpenAI
    client = client_class(api_key="test", base_url=url + "/v1", max_retries=0)
    factory = openai_adapter.async_model if client_kind == "async" else openai_adapter.model
    return factory(client, "gpt-test", api=api, **options)


def run_with(client_kind, engine, model, prompt, **options):
    """tallwick.run for a sync client, tallwick.arun for an async one or a sync one in a worker thread."""
    if client_kind == "sync":
        return tallwick.run(engine, model, prompt, **options)
    return asyncio.run(tallwick.arun(engine, model, prompt, **options))


# A sync client under arun is a plain model called in a worker thread.
CLIENTS = ["sync", "async", "sync in arun"]


def adding_engine():
    engine = tallwick.Engine(system_prompt="You add numbers.", tools=False)

    @engine.tool("add", "Adds two integers")
    def add(a: int, b: int) -> int:
        return a + b

    return engine


def replayed_arguments(api, body):
    """The arguments of the first tool call as the second request sends them back."""
    if api == "anthropic":
        return next(b["input"] for b in body["messages"][1]["content"] if b["type"] == "tool_use")
    if api == "chat":
        return json.loads(body["messages"][2]["tool_calls"][0]["function"]["arguments"])
    return json.loads(next(i for i in body["input"] if i.get("type") == "function_call")["arguments"])


ADD_TURNS = [
    turn("Let me add those.", ("call_1", "add", {"a": 2, "b": 3}), usage={"input": 100, "output": 20}),
    turn("2 + 3 = 5, as the add tool says.", usage={"input": 150, "output": 12, "cache_read": 90}),
]


@pytest.mark.parametrize("api", APIS)
@pytest.mark.parametrize("client_kind", CLIENTS)
@pytest.mark.parametrize("stream", [False, True])
def test_a_conversation_through_each_api(api, client_kind, stream):
    events, usage = [], tallwick.Usage()
    with ModelService(ADD_TURNS) as service:
        model = make_model(api, client_kind, service.url, stream=stream)
        answer = run_with(client_kind, adding_engine(), model, "What is 2 + 3?", on_event=events.append, usage=usage)

    assert answer == "2 + 3 = 5, as the add tool says."
    first, second = service.bodies
    assert [r["path"] for r in service.requests] == [PATHS[api]] * 2
    assert first.get("stream", False) is stream
    assert replayed_arguments(api, second) == {"a": 2, "b": 3}

    texts = [e.data["text"] for e in events if e.kind == "text"]
    deltas = [e.data["text"] for e in events if e.kind == "text_delta"]
    assert texts == ["Let me add those.", "2 + 3 = 5, as the add tool says."]
    assert "".join(deltas) == ("".join(texts) if stream else "")
    kinds = [e.kind for e in events]
    if stream:
        assert len(deltas) > len(texts)
        assert kinds.index("text_delta") < kinds.index("text")
        assert kinds[kinds.index("tool_result") + 1] == "text_delta"

    expected = [reported_usage("anthropic" if api == "anthropic" else "openai", t["usage"]) for t in ADD_TURNS]
    assert [e.data for e in events if e.kind == "usage"] == expected
    assert usage.total.as_dict() == {**{k: sum(e[k] for e in expected) for k in expected[0]}, "model_calls": 2}
    assert list(usage.by_agent) == ["main"]


@pytest.mark.parametrize("api", APIS)
@pytest.mark.parametrize("client_kind", CLIENTS)
def test_streamed_text_reaches_the_caller_while_the_answer_is_still_coming(api, client_kind):
    # The service holds the rest of the answer back until the caller has seen its first
    # piece; an adapter that waits for the whole answer would leave it holding for 10 s.
    events = []

    def on_event(event):
        events.append(event)
        if event.kind == "text_delta":
            service.release()

    with ModelService([turn("A long answer, sent piece by piece.")], hold_after_first_delta=True) as service:
        model = make_model(api, client_kind, service.url, stream=True)
        answer = run_with(client_kind, tallwick.Engine(tools=False), model, "Talk", on_event=on_event)

    assert service.held == [True]
    assert answer == "A long answer, sent piece by piece."


def cache_marks(body):
    """Where a Messages API request carries cache_control marks."""
    marks = []
    if isinstance(body.get("system"), list):
        marks += ["system" for block in body["system"] if "cache_control" in block]
    marks += [f"tool {tool['name']}" for tool in body.get("tools", []) if "cache_control" in tool]
    for index, message in enumerate(body["messages"]):
        if isinstance(message["content"], list):
            marks += [f"message {index - len(body['messages'])} block {position - len(message['content'])}"
                      for position, block in enumerate(message["content"]) if "cache_control" in block]
    return marks


THREE_TURNS = [
    turn(None, ("call_1", "add", {"a": 2, "b": 3})),
    turn(None, ("call_2", "add", {"a": 5, "b": 5}), ("call_3", "add", {"a": 1, "b": 1})),
    turn("Done."),
]


@pytest.mark.parametrize("client_kind", ["sync", "async"])
@pytest.mark.parametrize("stream", [False, True])
def test_anthropic_marks_cache_breakpoints_without_touching_the_conversation(client_kind, stream):
    engine = adding_engine()
    with ModelService(THREE_TURNS) as service:
        model = make_model("anthropic", client_kind, service.url, stream=stream)
        assert run_with(client_kind, engine, model, "Add things.") == "Done."

    first, second, third = service.bodies
    assert cache_marks(first) == ["system", "tool add", "message -1 block -1"]
    assert first["system"] == [{"type": "text", "text": "You add numbers.", "cache_control": {"type": "ephemeral"}}]
    assert first["messages"] == [{"role": "user", "content": [
        {"type": "text", "text": "Add things.", "cache_control": {"type": "ephemeral"}}]}]
    # The message the previous request ended with stays marked, so each turn reads what the last one wrote.
    assert cache_marks(second) == ["system", "tool add", "message -3 block -1", "message -1 block -1"]
    assert cache_marks(third) == ["system", "tool add", "message -3 block -1", "message -1 block -1"]
    assert third["messages"][-1]["content"][-1]["tool_use_id"] == "call_3"
    assert "cache_control" not in json.dumps(engine.messages)


def test_anthropic_cache_off_sends_no_marks():
    with ModelService(THREE_TURNS) as service:
        model = make_model("anthropic", "sync", service.url, cache=False)
        tallwick.run(adding_engine(), model, "Add things.")
    assert [cache_marks(body) for body in service.bodies] == [[], [], []]
    assert service.bodies[0]["system"] == "You add numbers."
    assert service.bodies[0]["messages"] == [{"role": "user", "content": "Add things."}]


def test_anthropic_marks_stay_within_the_services_limit_of_four():
    # Marks the application put in the conversation itself count against the limit.
    marked = [{"type": "text", "text": f"part {n}", "cache_control": {"type": "ephemeral"}} for n in range(3)]
    tools = [{"name": "add", "description": "Adds", "input_schema": {"type": "object"}}]
    messages = [{"role": "system", "content": "You add numbers."}, {"role": "user", "content": marked}]
    given = copy.deepcopy(messages), copy.deepcopy(tools)
    with ModelService([turn("ok")]) as service:
        model = make_model("anthropic", "sync", service.url)
        assert model(messages, tools) == [{"type": "text", "text": "ok"}]

    assert cache_marks(service.bodies[0]) == ["system", "message -1 block -3", "message -1 block -2",
                                              "message -1 block -1"]
    assert (messages, tools) == given


def fault_cases():
    cases = []
    for api in APIS:
        error_class = anthropic.InternalServerError if api == "anthropic" else openai.InternalServerError
        cases.append((api, False, {"status": 500, "message": "the service broke"}, error_class,
                      "the service broke"))
        cases.append((api, False, {"raw": b"<html>Bad gateway</html>", "content_type": "text/html"},
                      tallwick.ModelResponseError, "got str: '<html>Bad gateway</html>'"))
        cases.append((api, False, {"raw": b'{"status": "ok"}', "content_type": "application/json"},
                      tallwick.ModelResponseError, "no 'choices' list" if api == "chat" else
                      "no 'output' list" if api == "responses" else "no 'content' list"))
        cases.append((api, True, {**turn("cut short, this answer is"), "cut_after": 4},
                      tallwick.ModelResponseError, "the answer is incomplete"))
    return cases


@pytest.mark.parametrize("client_kind", ["sync", "async"])
@pytest.mark.parametrize(("api", "stream", "fault", "error", "message"), fault_cases())
def test_failures_reach_the_caller_and_leave_the_conversation_as_it_was(client_kind, api, stream, fault, error,
                                                                        message):
    engine = adding_engine()
    with ModelService([fault]) as service:
        model = make_model(api, client_kind, service.url, stream=stream)
        with pytest.raises(error, match=re.escape(message)):
            run_with(client_kind, engine, model, "What is 2 + 3?")
    assert engine.messages == []  # the unanswered prompt is put back: a retry sends it once


@pytest.mark.parametrize("event", [
    {"type": "content_block_delta", "index": 5, "delta": {"type": "text_delta", "text": "x"}},
    {"type": "message_stop"},
])
def test_anthropic_stream_events_out_of_order_are_named(event):
    reader = anthropic_adapter.StreamedMessage()
    if event["type"] != "message_stop":
        reader.feed({"type": "message_start", "message": {"role": "assistant", "content": []}})
    with pytest.raises(tallwick.ModelResponseError, match=event["type"]):
        reader.feed(event)


def test_anthropic_streamed_tool_input_that_is_not_json_is_named():
    reader = anthropic_adapter.StreamedMessage()
    reader.feed({"type": "message_start", "message": {"role": "assistant", "content": []}})
    reader.feed({"type": "content_block_start", "index": 0,
                 "content_block": {"type": "tool_use", "id": "t1", "name": "add", "input": {}}})
    reader.feed({"type": "content_block_delta", "index": 0, "delta": {"type": "input_json_delta",
                                                                      "partial_json": '{"a": 2,'}})
    with pytest.raises(tallwick.ModelResponseError, match=r"tool call 't1' \('add'\) is not valid JSON"):
        reader.feed({"type": "content_block_stop", "index": 0})


@pytest.mark.parametrize("client_kind", ["sync", "async"])
@pytest.mark.parametrize(("api", "error", "message"), [
    ("anthropic", anthropic.APIStatusError, "Overloaded"),
    ("chat", openai.APIError, "Overloaded"),
    # The client library hands this event on as data; the adapter raises with the service's words.
    ("responses", tallwick.ModelResponseError, "error in the stream: server_error: Overloaded"),
])
def test_a_failure_reported_inside_a_stream_is_raised(client_kind, api, error, message):
    engine = adding_engine()
    with ModelService([{**turn("never finished"), "cut_after": 3, "error_event": True}]) as service:
        model = make_model(api, client_kind, service.url, stream=True)
        with pytest.raises(error, match=message):
            run_with(client_kind, engine, model, "What is 2 + 3?")
    assert engine.messages == []  # the unanswered prompt is put back: a retry sends it once


DEEP_ARGUMENTS = "[" * 100_000 + "]" * 100_000


@pytest.mark.parametrize("client_kind", ["sync", "async"])
@pytest.mark.parametrize("api", ["chat", "responses"])
def test_tool_arguments_nested_too_deep_are_a_model_response_error(client_kind, api):
    engine = adding_engine()
    with ModelService([turn(None, ("c1", "add", ArgumentsText(DEEP_ARGUMENTS)))]) as service:
        model = make_model(api, client_kind, service.url)
        with pytest.raises(tallwick.ModelResponseError, match=r"tool call 'c1' \('add'\) is nested deeper than 512"):
            run_with(client_kind, engine, model, "What is 2 + 3?")
    assert engine.messages == []  # the unanswered prompt is put back: a retry sends it once


@pytest.mark.parametrize(("depth", "refused"), [(512, False), (513, True)])
def test_anthropic_streamed_tool_input_is_refused_past_the_engines_depth(depth, refused):
    reader = anthropic_adapter.StreamedMessage()
    reader.feed({"type": "message_start", "message": {"role": "assistant", "content": []}})
    reader.feed({"type": "content_block_start", "index": 0,
                 "content_block": {"type": "tool_use", "id": "t1", "name": "add", "input": {}}})
    # Brackets inside a string do not nest.
    text = '{"a": "' + "[" * 1000 + '", "b":' + "[" * (depth - 1) + "]" * (depth - 1) + "}"
    reader.feed({"type": "content_block_delta", "index": 0, "delta": {"type": "input_json_delta",
                                                                      "partial_json": text}})
    stop = {"type": "content_block_stop", "index": 0}
    if refused:
        with pytest.raises(tallwick.ModelResponseError, match=r"tool call 't1' \('add'\) is nested deeper than 512"):
            reader.feed(stop)
    else:
        reader.feed(stop)
