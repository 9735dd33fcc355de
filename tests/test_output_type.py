# run(..., output_type=T): the final-answer tool, its check, retries, and what stays in the conversation.
import asyncio
import dataclasses
import datetime
import json
import re
import uuid
from decimal import Decimal
from typing import Optional, TypedDict

import pytest

import tallwick
import _tallwick as tw
from conftest import tool_use


class Scripted:
    """A model that answers with the next response of its script and keeps the tools it was shown."""

    def __init__(self, *responses):
        self.responses = list(responses)
        self.tools = []

    def __call__(self, messages, tools):
        self.tools.append(tools)
        return self.responses.pop(0)


def final(id_, **answer):
    return [tool_use(id_, "final_answer", answer)]


@dataclasses.dataclass
class City:
    name: str
    population: int
    country: Optional[str] = None


class CityDict(TypedDict):
    name: str
    population: int


def pydantic_city():
    pydantic = pytest.importorskip("pydantic")

    class CityModel(pydantic.BaseModel):
        name: str
        population: int

    return CityModel


def run(engine, model, runner, **options):
    if runner == "arun":
        return asyncio.run(tallwick.arun(engine, model, "Which city?", **options))
    return tallwick.run(engine, model, "Which city?", **options)


@pytest.mark.parametrize("runner", ["run", "arun"])
@pytest.mark.parametrize("kind", ["dataclass", "TypedDict", "pydantic"])
def test_object_answers_become_instances(kind, runner):
    output_type = {"dataclass": City, "TypedDict": CityDict, "pydantic": None}[kind] or pydantic_city()
    engine = tw.Engine(tools=False)
    model = Scripted(final("f1", name="Oslo", population=700000))
    answer = run(engine, model, runner, output_type=output_type)
    if kind == "TypedDict":
        assert answer == {"name": "Oslo", "population": 700000}
    else:
        assert isinstance(answer, output_type)
        assert (answer.name, answer.population) == ("Oslo", 700000)
    offered = {tool["name"]: tool for tool in model.tools[0]}["final_answer"]["input_schema"]
    assert offered["type"] == "object" and set(offered["required"]) >= {"name", "population"}
    assert offered["properties"]["population"]["type"] == "integer"
    # The call is answered, and an assistant message with the answer's JSON closes the conversation.
    assert json.loads(engine.last_answer) == {"name": "Oslo", "population": 700000}
    assert engine.done
    assert [m["role"] for m in engine.messages] == ["user", "assistant", "user", "assistant"]
    assert engine.messages[2]["content"] == [
        {"type": "tool_result", "tool_use_id": "f1", "content": "Final answer accepted."}]
    assert engine.messages[3]["content"] == [{"type": "text", "text": engine.last_answer}]
    assert "final_answer" not in engine.tool_names  # only for the run that asked for it


@pytest.mark.parametrize("output_type, given, expected", [
    (int, 42, 42), (str, "Oslo", "Oslo"), (list[str], ["a", "b"], ["a", "b"]), (list[City], [{"name": "X", "population": 1}],
                                                                           [City("X", 1)])])
def test_other_types_are_the_answer_member(output_type, given, expected):
    engine = tw.Engine(tools=False)
    model = Scripted(final("f1", answer=given))
    assert tallwick.run(engine, model, "q", output_type=output_type) == expected
    schema = {tool["name"]: tool for tool in model.tools[0]}["final_answer"]["input_schema"]
    assert schema["required"] == ["answer"]
    assert json.loads(engine.last_answer) == given


def test_invalid_answer_is_corrected_on_retry():
    engine = tw.Engine(tools=False)
    model = Scripted(final("f1", name="Oslo", population="many"),
                     final("f2", name="Oslo"),
                     final("f3", name="Oslo", population=700000))
    assert tallwick.run(engine, model, "q", output_type=City) == City("Oslo", 700000)
    results = {b["tool_use_id"]: b["content"] for m in engine.messages if m["role"] == "user"
               and isinstance(m["content"], list) for b in m["content"]}
    assert results["f1"].startswith("Error: the final answer is not a valid City: population must be an integer")
    assert "population is required" in results["f2"]
    assert results["f3"] == "Final answer accepted."


def test_text_reply_is_an_invalid_answer_and_stays_in_the_conversation():
    engine = tw.Engine(tools=False)
    model = Scripted("It is Oslo.", final("f1", answer=7))
    assert tallwick.run(engine, model, "q", output_type=int) == 7
    roles = [m["role"] for m in engine.messages]
    assert roles == ["user", "assistant", "user", "assistant", "user", "assistant"]
    assert "final_answer" in engine.messages[2]["content"]


def test_other_tools_run_in_the_same_step_as_the_answer():
    engine = tw.Engine(tools=False)
    ran = []
    engine.register_tool(lambda note: ran.append(note) or "noted", "note", "take a note")
    model = Scripted([tool_use("n1", "note", {"note": "hi"}), tool_use("f1", "final_answer", {"answer": 3})])
    assert tallwick.run(engine, model, "q", output_type=int) == 3
    assert ran == ["hi"]


@pytest.mark.parametrize("runner", ["run", "arun"])
def test_never_valid_raises_after_the_retries(runner):
    engine = tw.Engine(tools=False)
    model = Scripted(final("f1", answer="x"), "three", final("f3", answer=[3]))
    with pytest.raises(tallwick.OutputValidationError) as raised:
        run(engine, model, runner, output_type=int, output_retries=2)
    assert raised.value.output_type is int
    assert raised.value.problems == ["answer must be an integer, not [3]"]
    assert json.loads(raised.value.answer) == {"answer": [3]}
    assert model.responses == []
    assert not engine.done and "final_answer" not in engine.tool_names
    # Every call was answered: the conversation can go on.
    assert engine.messages[-1]["role"] == "user"


def test_no_retries():
    engine = tw.Engine(tools=False)
    with pytest.raises(tallwick.OutputValidationError, match="after 1 attempts"):
        tallwick.run(engine, Scripted("text"), "q", output_type=int, output_retries=0)


@pytest.mark.parametrize("output_type, error", [(object, TypeError), (City, ValueError)])
def test_misuse_is_refused_before_the_run(output_type, error):
    engine = tw.Engine(tools=False)
    if error is ValueError:
        engine.register_tool(lambda: "x", "final_answer", "mine")
    with pytest.raises(error):
        tallwick.run(engine, Scripted(), "q", output_type=output_type)
    assert engine.messages == []


def test_session_holds_the_typed_conversation_and_it_goes_on(tmp_path):
    path = tmp_path / "s.db"
    engine = tw.Engine(tools=False)
    with tallwick.SQLiteSession("typed", path) as session:
        model = Scripted("Oslo, I think.", final("f1", name="Oslo", population=700000))
        assert tallwick.run(engine, model, "q", output_type=City, session=session) == City("Oslo", 700000)
        assert session.messages() == engine.messages
    # Later, in a fresh engine: the stored conversation is complete, and a plain run continues it.
    with tallwick.SQLiteSession("typed", path) as session:
        later = tw.Engine(tools=False)
        assert tallwick.run(later, Scripted("Still Oslo."), "and now?", session=session) == "Still Oslo."
        assert [m["role"] for m in later.messages][-2:] == ["user", "assistant"]


@dataclasses.dataclass
class Range:
    low: int
    high: int

    def __post_init__(self):
        if self.low > self.high:
            raise ArithmeticError(f"low ({self.low}) is above high ({self.high})")


def test_the_types_own_checks_are_invalid_answers_too():
    engine = tw.Engine(tools=False)
    model = Scripted(final("f1", low=5, high=1), final("f2", low=1, high=5))
    assert tallwick.run(engine, model, "q", output_type=Range) == Range(1, 5)
    first = engine.messages[2]["content"][0]["content"]
    assert first.startswith("Error: the final answer is not a valid Range: low (5) is above high (1)")


@pytest.mark.parametrize("runner", ["run", "arun"])
def test_an_answer_given_beside_a_deferred_call_is_returned_once_the_call_is_resolved(runner):
    engine = tw.Engine(tools=False)
    engine.register_tool(lambda: "asked", "ask", "asks", {"type": "object"})
    engine.before_tool = lambda name, given: tallwick.DEFER if name == "ask" else None
    model = Scripted([tool_use("a", "ask", {}), *final("f", name="Oslo", population=709000)])

    paused = run(engine, model, runner, output_type=City)
    assert isinstance(paused, tallwick.Paused) and [call["id"] for call in paused.pending] == ["a"]
    engine.resolve("a")
    if runner == "arun":
        resumed = asyncio.run(tallwick.arun(engine, model, None, resume=True, output_type=City))
    else:
        resumed = tallwick.run(engine, model, None, resume=True, output_type=City)
    assert resumed == City("Oslo", 709000) and model.responses == []
    assert json.loads(engine.last_answer) == {"name": "Oslo", "population": 709000}
    assert engine.done


@pytest.mark.parametrize("runner", ["run", "arun"])
def test_str_takes_a_plain_text_reply_as_the_answer(runner):
    engine = tw.Engine(tools=False)
    model = Scripted("Oslo.")
    assert run(engine, model, runner, output_type=str) == "Oslo."
    assert model.responses == [] and len(model.tools) == 1
    assert engine.done and engine.last_answer == "Oslo."
    assert [m["role"] for m in engine.messages] == ["user", "assistant"]


def test_an_invalid_answer_is_an_error_result():
    engine = tw.Engine(tools=False)
    model = Scripted(final("f1", name="Oslo", population="many"), final("f2", name="Oslo", population=1))
    tallwick.run(engine, model, "q", output_type=City)
    refused, accepted = engine.messages[2]["content"][0], engine.messages[4]["content"][0]
    assert refused["is_error"] is True
    assert refused["content"] == ("Error: the final answer is not a valid City: population must be an integer, "
                                  "not 'many'. Call final_answer again with a corrected answer.")
    assert "is_error" not in accepted


@pytest.mark.parametrize("instance", [City("Oslo", 1), 5, "str"], ids=["dataclass", "int", "text"])
def test_an_instance_instead_of_a_type_is_refused_naming_it(instance):
    engine = tw.Engine(tools=False)
    with pytest.raises(TypeError, match="output_type must be a type .* not an instance: " + re.escape(repr(instance))):
        tallwick.run(engine, Scripted(), "q", output_type=instance)
    assert engine.messages == []


@pytest.mark.parametrize("output_type, given, expected, schema", [
    (datetime.date, "2024-02-29", datetime.date(2024, 2, 29), {"type": "string", "format": "date"}),
    (Decimal, "12.50", Decimal("12.50"), {"anyOf": [{"type": "number"}, {"type": "string"}]}),
    (Decimal, 3.25, Decimal("3.25"), None),
    (uuid.UUID, "12345678-1234-5678-1234-567812345678", uuid.UUID("12345678-1234-5678-1234-567812345678"),
     {"type": "string", "format": "uuid"}),
    (int, "42", 42, {"type": "integer"}),
    (list[datetime.date], ["2030-01-01"], [datetime.date(2030, 1, 1)], None),
])
def test_scalar_answers_are_converted(output_type, given, expected, schema):
    engine = tw.Engine(tools=False)
    model = Scripted(final("f1", answer=given))
    answer = tallwick.run(engine, model, "q", output_type=output_type)
    assert answer == expected and type(answer) is type(expected)
    offered = {tool["name"]: tool for tool in model.tools[0]}["final_answer"]["input_schema"]["properties"]["answer"]
    if schema is not None:
        assert {key: offered[key] for key in schema} == schema
    assert json.loads(engine.last_answer) == given


@pytest.mark.parametrize("output_type, given, problems", [
    (datetime.date, {"answer": "someday"}, ["answer: Input should be a valid date or datetime, input is too short"]),
    (uuid.UUID, {"answer": 7}, ["answer: UUID input should be a string, bytes or UUID object"]),
    (City, {"name": "Oslo", "population": 1, "mayor": "x"}, ["mayor is not a known field (known: name, population, country)"]),
    (int, {}, ["answer is required"]),
])
def test_wrong_scalar_answers_name_the_problem(output_type, given, problems):
    engine = tw.Engine(tools=False)
    with pytest.raises(tallwick.OutputValidationError) as raised:
        tallwick.run(engine, Scripted(final("f1", **given)), "q", output_type=output_type, output_retries=0)
    assert raised.value.problems == problems
