"""Mistakes newcomers make in their first hour: each is an error at once that says what to do,
raised before the conversation changes, instead of a run that quietly goes wrong."""

import asyncio
import threading
import warnings

import pytest

import _tallwick
import tallwick
from mcp_peers import scripted as scripted_server


def use(id, name, **input):
    return {"type": "tool_use", "id": id, "name": name, "input": input}


def scripted(responses):
    calls = []

    def model(messages, tools):
        calls.append(messages)
        return responses[len(calls) - 1]

    model.calls = calls
    return model


async def async_model(messages, tools):
    return "hi"


def drive(runner, engine, model, prompt="go", **options):
    if runner == "run":
        return tallwick.run(engine, model, prompt, **options)
    return asyncio.run(tallwick.arun(engine, model, prompt, **options))


# --- async parts under run ------------------------------------------------------------

def engine_with_async(part):
    engine = tallwick.Engine(tools=False)

    async def coroutine_function(*args, **kwargs):
        return None

    if part == "tool":
        engine.register_tool(coroutine_function, "fetch", "Fetches")
    elif part in ("before_tool", "after_tool"):
        setattr(engine, part, coroutine_function)
    else:
        helper = tallwick.SubAgent("Helps", coroutine_function if part == "subagent model" else None)
        if part == "subagent tool":
            helper.register_tool(coroutine_function, "look", "Looks")
        engine.add_subagent("helper", helper)
    return engine


@pytest.mark.parametrize("part, named", [
    ("tool", "tool 'fetch' is an async function"),
    ("before_tool", "before_tool hook is an async function"),
    ("after_tool", "after_tool hook is an async function"),
    ("subagent tool", "the tool 'look' of subagent 'helper' is an async function"),
    ("subagent model", "the model of subagent 'helper' is an async function"),
])
def test_run_refuses_async_tools_hooks_and_models_before_anything_changes(part, named):
    engine = engine_with_async(part)
    model = scripted(["never asked"])
    with pytest.raises(TypeError, match="use tallwick.arun") as raised:
        tallwick.run(engine, model, "go")
    assert str(raised.value).startswith(named)
    assert engine.messages == [] and model.calls == []


def test_run_refuses_an_async_main_model_and_one_given_for_a_subagent():
    engine = tallwick.Engine(tools=False)
    with pytest.raises(TypeError, match="^the model is an async function, which tallwick.run cannot await: use "
                                        "tallwick.arun$"):
        tallwick.run(engine, async_model, "hi")
    engine.add_subagent("helper", tallwick.SubAgent("Helps", None))
    with pytest.raises(TypeError, match="^the model for subagent 'helper' is an async function"):
        tallwick.run(engine, scripted(["x"]), "hi", subagent_models={"helper": async_model})
    assert engine.messages == []


def test_a_subagent_model_given_for_the_run_replaces_its_async_own():
    engine = engine_with_async("subagent model")
    main = scripted([[use("1", "helper", task="help")], "thanks"])
    answer = tallwick.run(engine, main, "go", subagent_models={"helper": scripted(["helped"])})
    assert answer == "thanks" and engine.messages[2]["content"][0]["content"] == "helped"


def test_a_model_returning_an_awaitable_under_run_says_to_use_arun_without_a_warning():
    engine = tallwick.Engine(tools=False)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # "coroutine ... was never awaited" would fail here
        with pytest.raises(TypeError, match="^the model returned coroutine, which tallwick.run cannot await"):
            tallwick.run(engine, lambda messages, tools: async_model(messages, tools), "hi")
    assert engine.messages == []  # the prompt joins once the model has answered it: nothing was stored


def test_an_async_tool_stepped_without_arun_is_an_error_result_naming_it():
    engine = tallwick.Engine(tools=False)

    @engine.tool("fetch", "Fetches")
    async def fetch(url: str) -> str:
        return "page"

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        engine.step([use("1", "fetch", url="u")])
    result = engine.messages[-1]["content"][0]
    assert result["is_error"] is True
    assert result["content"].startswith("Error (Python): TypeError: tool 'fetch' returned coroutine (it is async), "
                                        "which only tallwick.arun can await")


# --- what a model answers -------------------------------------------------------------

@pytest.mark.parametrize("runner", ["run", "arun"])
@pytest.mark.parametrize("answer, named", [
    (None, "the model returned NoneType (None), not a response"),
    (42, "the model returned int (42), not a response"),
    (("a", "tuple"), "the model returned tuple"),
    (["text", {"type": "text", "text": "x"}], "the model returned a list holding str ('text')"),
])
def test_a_model_answer_that_is_not_content_is_a_model_response_error(runner, answer, named):
    engine = tallwick.Engine(tools=False)
    with pytest.raises(tallwick.ModelResponseError) as raised:
        drive(runner, engine, scripted([answer]))
    assert str(raised.value).startswith(named)
    assert "a str, a content block dict or a list of block dicts" in str(raised.value)
    assert engine.messages == [] and not engine.done  # the run left the conversation as it was


def test_a_subagent_model_answer_that_is_not_content_names_the_subagent():
    engine = tallwick.Engine(tools=False)
    engine.add_subagent("helper", tallwick.SubAgent("Helps", scripted([None])))
    with pytest.raises(tallwick.ModelResponseError, match="^the model of subagent 'helper' returned NoneType"):
        tallwick.run(engine, scripted([[use("1", "helper", task="t")]]), "go")


# --- an engine another run drives, an engine that is done ------------------------------

def test_a_second_arun_on_a_driven_engine_is_engine_busy_before_its_prompt_is_added():
    engine = tallwick.Engine(tools=False)

    async def slow(messages, tools):
        await asyncio.sleep(0.2)
        return "first answer"

    async def both():
        first = asyncio.ensure_future(tallwick.arun(engine, slow, "first"))
        await asyncio.sleep(0.05)
        with pytest.raises(tallwick.EngineBusy, match="^Engine is busy: another run"):
            await tallwick.arun(engine, slow, "second")
        return await first

    assert asyncio.run(both()) == "first answer"
    assert engine.messages == [{"content": "first", "role": "user"},
                               {"content": [{"text": "first answer", "type": "text"}], "role": "assistant"}]


def test_run_from_a_tool_of_the_engine_it_drives_is_engine_busy():
    engine = tallwick.Engine(tools=False)
    seen = []

    @engine.tool("nested", "Runs the engine again")
    def nested() -> str:
        try:
            tallwick.run(engine, scripted(["inner"]), "inner prompt")
        except tallwick.EngineBusy as error:
            seen.append(str(error))
        return "tried"

    assert tallwick.run(engine, scripted([[use("1", "nested")], "outer"]), "go") == "outer"
    assert len(seen) == 1 and seen[0].startswith("Engine is busy")
    assert all(m["content"] != "inner prompt" for m in engine.messages)


def test_the_native_busy_check_raises_engine_busy_on_another_thread():
    engine = tallwick.Engine(tools=False)
    entered, release = threading.Event(), threading.Event()

    @engine.tool("wait", "Waits")
    def wait() -> str:
        entered.set()
        release.wait(10)
        return "waited"

    stepper = threading.Thread(target=engine.step, args=([use("1", "wait")],))
    stepper.start()
    try:
        assert entered.wait(10)
        with pytest.raises(tallwick.EngineBusy, match="^Engine is busy") as raised:
            tallwick.run(engine, scripted(["never"]), "go")
        assert isinstance(raised.value, RuntimeError)
        with pytest.raises(tallwick.EngineBusy):
            engine.add("user", "from another thread")
    finally:
        release.set()
        stepper.join(10)
    assert [m["role"] for m in engine.messages] == ["assistant", "user"]


@pytest.mark.parametrize("runner", ["run", "arun"])
def test_running_a_finished_engine_with_a_prompt_goes_on_with_its_history(runner):
    engine = tallwick.Engine(tools=False)
    tallwick.run(engine, scripted(["bye"]), "hi")
    model = scripted(["again"])
    assert drive(runner, engine, model, "more") == "again"
    assert len(model.calls) == 1 and len(model.calls[0]) == 3 and len(engine.messages) == 4


# --- exception classes -------------------------------------------------------------------

def test_turn_limits_of_the_engine_and_of_run_are_one_class_the_engine_message_unchanged():
    engine = tallwick.Engine(tools=False, max_turns=1)
    with pytest.raises(tallwick.TurnLimitExceeded) as raised:
        tallwick.run(engine, scripted([[use(str(i), "missing")] for i in range(3)]), "go")
    assert str(raised.value) == "Max turns (1) exceeded."
    assert isinstance(raised.value, ValueError)  # what callers of step have always caught

    with pytest.raises(tallwick.TurnLimitExceeded, match="did not finish within 2 model calls"):
        tallwick.run(tallwick.Engine(tools=False), scripted([[use(str(i), "missing")] for i in range(3)]), "go",
                     max_turns=2)


def test_a_json_rpc_error_while_connecting_is_an_mcp_error_with_its_members():
    engine = _tallwick.Engine(tools=False)
    with pytest.raises(tallwick.McpError) as raised:
        engine.add_mcp_server("broken", scripted_server("--fail", "initialize"))
    error = raised.value
    assert str(error) == 'MCP initialize error: {"code":-32000,"message":"no initialize"}'
    assert (error.code, error.message, error.data) == (-32000, "no initialize", None)
    assert isinstance(error, RuntimeError) and engine.tool_names == []


# --- properties and arguments ------------------------------------------------------------

def read_only_properties():
    owners = {"Engine": lambda: tallwick.Engine(tools=False), "SubAgent": lambda: tallwick.SubAgent("d", None)}
    for owner, make in owners.items():
        for name, member in vars(getattr(_tallwick, owner)).items():
            if isinstance(member, property) and member.fset is None:
                yield pytest.param(make, name, id=f"{owner}.{name}")


@pytest.mark.parametrize("make, name", list(read_only_properties()))
def test_assigning_a_read_only_property_names_it(make, name):
    with pytest.raises(AttributeError, match=f"^property '{name}' of '[A-Za-z]+' object has no setter$"):
        setattr(make(), name, None)


@pytest.mark.parametrize("owner, name, value, message", [
    ("engine", "system_prompt", 5, "system_prompt must be a str, not int"),
    ("engine", "messages", ({"role": "user", "content": "x"},), "messages must be a list, not tuple"),
    ("engine", "before_tool", 5, "before_tool must be callable or None"),
    ("subagent", "system_prompt", 5, "system_prompt must be a str or None, not int"),
    ("subagent", "after_tool", "no", "after_tool must be callable or None"),
])
def test_assigning_a_wrong_value_names_the_property(owner, name, value, message):
    target = tallwick.Engine(tools=False) if owner == "engine" else tallwick.SubAgent("d", None)
    with pytest.raises(TypeError) as raised:
        setattr(target, name, value)
    assert str(raised.value) == message


def test_a_subagent_model_must_be_callable_or_none():
    with pytest.raises(TypeError, match="^SubAgent model must be callable or None, not str$"):
        tallwick.SubAgent("Helps", "claude-sonnet")


# --- SubAgent system_prompt -------------------------------------------------------------

def test_subagent_system_prompt_defaults_to_its_description_and_can_be_set():
    helper = tallwick.SubAgent("Reviews code", None)
    assert helper.system_prompt == "Reviews code"
    helper.system_prompt = "You review Python code. Be terse."
    assert helper.messages_with_system[0] == {"role": "system", "content": "You review Python code. Be terse."}
    assert helper.description == "Reviews code"  # still what the parent model is shown
    helper.system_prompt = None
    assert helper.system_prompt == "Reviews code"

    given = tallwick.SubAgent("Reviews code", None, system_prompt="Be terse.")
    engine = tallwick.Engine(tools=False)
    engine.add_subagent("reviewer", given)
    assert engine.tool_schemas()[0]["description"] == "Reviews code"
    model = scripted(["looks fine"])
    tallwick.run(engine, scripted([[use("1", "reviewer", task="check x.py")], "done"]), "go",
                 subagent_models={"reviewer": model})
    assert model.calls[0][0] == {"role": "system", "content": "Be terse."}
    given.reset()
    assert given.system_prompt == "Be terse."


# --- tool calls with unreadable arguments ---------------------------------------------------

@pytest.mark.parametrize("owner", ["engine", "subagent"])
def test_the_engine_answers_a_call_with_invalid_arguments_itself(owner):
    engine = tallwick.Engine(tools=False)
    asked = []
    engine.before_tool = lambda name, input: asked.append(name)
    call = {"type": "tool_use", "id": "1", "name": "tallwick_invalid_tool_call",
            "input": {"name": "add", "arguments": '{"a": 2, "b": ', "error": "cut short"}}
    if owner == "engine":
        agent = engine
        engine.step([call])
    else:
        agent = tallwick.SubAgent("Helps", None)
        engine.add_subagent("helper", agent)
        agent.step([call])
    result = agent.messages[-1]["content"][0]
    assert result == {"type": "tool_result", "tool_use_id": "1", "is_error": True, "content":
                      "Error: the arguments of the call to 'add' are not valid JSON (cut short); nothing was run. "
                      "Arguments received: '{\"a\": 2, \"b\": '"}
    assert asked == []  # nothing ran, so there was nothing to approve
    assert "tallwick_invalid_tool_call" not in engine.tool_names + [s["name"] for s in agent.tool_schemas()]
