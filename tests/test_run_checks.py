"""Each mistake a newcomer makes with run, arun, hooks, models and helpers fails at once with a
message saying what was expected, and leaves the conversation as it was."""

import asyncio

import anthropic
import openai
import pytest

import tallwick
import tallwick.anthropic
import tallwick.openai


def scripted(responses):
    calls = []

    def model(messages, tools):
        calls.append(messages)
        answer = responses[len(calls) - 1]
        if isinstance(answer, BaseException):
            raise answer
        return answer

    model.calls = calls
    return model


def drive(runner, engine, model, prompt, **options):
    if runner == "run":
        return tallwick.run(engine, model, prompt, **options)
    return asyncio.run(tallwick.arun(engine, model, prompt, **options))


def fails_on_user_event(event):
    raise RuntimeError("handler broke")


# (what is wrong, model, prompt, options, raised, message)
MISUSES = [
    ("a model name for a model", "claude-sonnet-4-5", "hi", {}, TypeError,
     r"^the model must be a callable model\(messages, tools\) -> content.*not str \('claude-sonnet-4-5'\)"),
    ("a model of one parameter", lambda messages: "x", "hi", {}, TypeError,
     r"^the model is called with 2 arguments \(messages, tools\), but .*\(messages\) cannot take them"),
    ("a number for a prompt", None, 42, {}, TypeError, r"^the prompt must be a str or a list of content blocks"),
    ("a dict for a prompt", None, {"text": "hi"}, {}, TypeError, r"not dict \(\{'text': 'hi'\}\)"),
    ("a list of str for a prompt", None, ["a", "b"], {}, TypeError, r"^the prompt's list holds 'a': each item"),
    ("an empty list for a prompt", None, [], {}, TypeError, r"^the prompt is an empty list"),
    ("a str for max_turns", None, "hi", {"max_turns": "3"}, TypeError, r"^max_turns must be an int, not str"),
    ("a negative max_turns", None, "hi", {"max_turns": -1}, ValueError, r"^max_turns must be at least 0"),
    ("a str for on_event", None, "hi", {"on_event": "print"}, TypeError, r"^on_event must be a callable"),
    ("an on_event of no parameter", None, "hi", {"on_event": lambda: None}, TypeError,
     r"^on_event is called with 1 arguments \(event\)"),
    ("a dict for usage", None, "hi", {"usage": {}}, TypeError, r"^usage must be a tallwick.Usage"),
    ("a str for a subagent's model", None, "hi", {"subagent_models": {"helper": "gpt"}}, TypeError,
     r"^the model for subagent 'helper' must be a callable"),
    ("a str for output_retries", None, "hi", {"output_retries": "2"}, TypeError, r"^output_retries must be an int"),
    ("an int for resume", None, None, {"resume": 1}, TypeError, r"^resume must be True or False"),
    ("a model answering None", [None], "hi", {}, tallwick.ModelResponseError,
     r"^the model returned NoneType \(None\), not a response"),
    ("a model answering a message", [{"role": "assistant", "content": "hi"}], "hi", {},
     tallwick.ModelResponseError, r"^the model returned a message \(.*\), not its content"),
    ("a model answering an unknown block", [{"type": "txt", "text": "hi"}], "hi", {}, tallwick.ModelResponseError,
     r"^the model returned a dict of block type 'txt'"),
    ("a model answering a list with an unknown block", [[{"type": "text", "text": "a"}, {"text": "b"}]], "hi", {},
     tallwick.ModelResponseError, r"^the model returned a list holding a dict of block type None"),
    ("a model that raises", [ConnectionError("service down")], "hi", {}, ConnectionError, r"^service down$"),
    ("an on_event that raises at the prompt", None, "hi", {"on_event": fails_on_user_event}, RuntimeError,
     r"^handler broke$"),
]


@pytest.mark.parametrize("runner", ["run", "arun"])
@pytest.mark.parametrize("fresh", [True, False], ids=["fresh", "finished"])
@pytest.mark.parametrize("wrong, model, prompt, options, raised, message", MISUSES, ids=[m[0] for m in MISUSES])
def test_a_mistaken_run_fails_loudly_and_changes_nothing(runner, fresh, wrong, model, prompt, options, raised,
                                                         message):
    engine = tallwick.Engine(tools=False)
    if not fresh:
        tallwick.run(engine, scripted(["first answer"]), "first question")
    before = (engine.messages, engine.done, engine.last_answer, engine.turn_count)
    model = scripted(model if isinstance(model, list) else ["never"]) if model is None or isinstance(model, list) \
        else model
    with pytest.raises(raised, match=message):
        drive(runner, engine, model, prompt, **options)
    assert (engine.messages, engine.done, engine.last_answer, engine.turn_count) == before
    # The same engine takes the next, correct run as if nothing had happened.
    assert drive(runner, engine, scripted(["fine"]), "again") == "fine"
    assert [message["role"] for message in engine.messages][-2:] == ["user", "assistant"]
    assert len(engine.messages) == len(before[0]) + 2


@pytest.mark.parametrize("runner", ["run", "arun"])
def test_an_empty_conversation_without_a_prompt_is_refused_before_the_model_is_called(runner):
    engine, model = tallwick.Engine(tools=False), scripted(["never"])
    with pytest.raises(ValueError, match=r"^the conversation is empty: give a prompt"):
        drive(runner, engine, model, None)
    assert model.calls == [] and engine.messages == []


def test_content_blocks_are_a_prompt():
    engine, model = tallwick.Engine(tools=False), scripted(["seen"])
    blocks = [{"type": "text", "text": "look"}, {"type": "text", "text": "closely"}]
    assert tallwick.run(engine, model, blocks) == "seen"
    assert model.calls[0] == [{"role": "user", "content": blocks}] and engine.messages[0]["content"] == blocks


# --- hooks, models and helpers refused when they are set or made -----------------------

def tool_decorator_without_arguments(owner):
    @owner.tool
    def look() -> str:
        return "seen"


def set_hook(name, hook):
    def setting():
        setattr(tallwick.Engine(tools=False), name, hook)
    return setting


def set_subagent_hook(name, hook):
    def setting():
        setattr(tallwick.SubAgent("Helps", None), name, hook)
    return setting


HELPER_MISTAKES = [
    ("Engine(system_prompt=None)", lambda: tallwick.Engine(system_prompt=None),
     r"^system_prompt must be a str, not NoneType$"),
    ("resolve(1)", lambda: tallwick.Engine(tools=False).resolve(1),
     r"^resolve\(\) takes the id of a pending call \(a str, the 'id' of an entry of engine.pending_calls\), not int$"),
    ("@engine.tool without arguments", lambda: tool_decorator_without_arguments(tallwick.Engine(tools=False)),
     r"^engine.tool takes the tool's name and description: write @engine.tool\(\"name\", \"what it does\"\) above"),
    ("@subagent.tool without arguments", lambda: tool_decorator_without_arguments(tallwick.SubAgent("Helps", None)),
     r"^subagent.tool takes the tool's name and description: write @subagent.tool\("),
    ("engine.tool with a name alone", lambda: tallwick.Engine(tools=False).tool("look"),
     r"^engine.tool takes the tool's name and description as str"),
    ("a before_tool of one parameter", set_hook("before_tool", lambda name: None),
     r"^before_tool is called with 2 arguments \(name, input\), but .*\(name\) cannot take them"),
    ("an after_tool of two parameters", set_hook("after_tool", lambda name, input: None),
     r"^after_tool is called with 4 arguments \(name, input, result, is_error\)"),
    ("a before_tool of three parameters", set_hook("before_tool", lambda a, b, c: None),
     r"^before_tool is called with 2 arguments"),
    ("a subagent's before_tool of no parameter", set_subagent_hook("before_tool", lambda: None),
     r"^before_tool is called with 2 arguments"),
    ("a subagent model of one parameter", lambda: tallwick.SubAgent("Helps", lambda messages: "x"),
     r"^SubAgent model is called with 2 arguments \(messages, tools\)"),
    ("an OpenAI client for the anthropic adapter", lambda: tallwick.anthropic.model(openai.OpenAI(api_key="x"), "c"),
     r"^tallwick.anthropic.model needs an anthropic.Anthropic client, not OpenAI \(it has no 'messages'\)$"),
    ("an async client for the sync adapter",
     lambda: tallwick.anthropic.model(anthropic.AsyncAnthropic(api_key="x"), "c"),
     r"^tallwick.anthropic.model needs an anthropic.Anthropic client, not AsyncAnthropic: use "
     r"tallwick.anthropic.async_model for it$"),
    ("a sync client for the async adapter", lambda: tallwick.openai.async_model(openai.OpenAI(api_key="x"), "gpt"),
     r"^tallwick.openai.async_model needs an openai.AsyncOpenAI client, not OpenAI: use tallwick.openai.model"),
    ("an Anthropic client for the openai adapter",
     lambda: tallwick.openai.model(anthropic.Anthropic(api_key="x"), "gpt"),
     r"^tallwick.openai.model needs an openai.OpenAI client, not Anthropic \(it has no 'chat'\)$"),
    ("a model name that is not a str", lambda: tallwick.openai.model(openai.OpenAI(api_key="x"), 4),
     r"^tallwick.openai.model: the model name must be a str, not int$"),
    ("instrument('console')", lambda: tallwick.instrument("console"),
     r"^tallwick.instrument: tracer_provider must be an OpenTelemetry provider .*not str \('console'\)$"),
    ("instrument with a number for meter_provider", lambda: tallwick.instrument(meter_provider=3),
     r"^tallwick.instrument: meter_provider must be an OpenTelemetry provider"),
    ("instrument with capture_content='yes'", lambda: tallwick.instrument(capture_content="yes"),
     r"^capture_content must be True or False, not str$"),
]


@pytest.mark.parametrize("wrong, attempt, message", HELPER_MISTAKES, ids=[m[0] for m in HELPER_MISTAKES])
def test_a_mistaken_helper_is_refused_when_it_is_made(wrong, attempt, message):
    with pytest.raises(TypeError, match=message):
        attempt()


def test_a_refused_hook_leaves_the_hook_before_it():
    engine = tallwick.Engine(tools=False)
    keep = lambda name, input: None  # noqa: E731
    engine.before_tool = keep
    with pytest.raises(TypeError):
        engine.before_tool = lambda name: None
    assert engine.before_tool is keep


def test_hooks_and_models_taking_more_than_they_need_are_accepted():
    engine = tallwick.Engine(tools=False)
    engine.before_tool = lambda name, input, *rest: None
    engine.after_tool = lambda *arguments, **options: None
    engine.before_tool = print  # a builtin whose parameters Python cannot read is let through
    tallwick.SubAgent("Helps", lambda messages, tools, on_text=None: "x")
    assert tallwick.run(engine, lambda messages, tools, extra=1: "ok", "hi", on_event=lambda event, *more: None) == "ok"
