"""rich_schema=True: function tool schemas from type hints and docstrings, and each call's input
checked against them before the function runs. Without it schemas stay as they always were."""

import asyncio
import dataclasses
import enum
from typing import Annotated, Literal, Optional, TypedDict

import pytest

import tallwick


class Color(enum.Enum):
    RED = "red"
    BLUE = "blue"


class Level(enum.IntEnum):
    LOW = 1
    HIGH = 2


@dataclasses.dataclass
class Point:
    x: int
    y: int = 0


class Box(TypedDict, total=False):
    width: float
    label: str


@dataclasses.dataclass
class Shape:
    corner: Point
    tags: list[str] = dataclasses.field(default_factory=list)


def schema_of(annotation, default=None):
    """The schema rich_schema gives one parameter annotated `annotation`."""
    engine = tallwick.Engine(tools=False)

    def f(value):
        return value

    f.__annotations__ = {"value": annotation}
    if default is not None:
        f.__defaults__ = (default,)
    engine.register_tool(f, "f", "d", rich_schema=True)
    schema = engine.tool_schemas()[0]["input_schema"]
    return schema["properties"]["value"], schema["required"]


POINT = {"type": "object", "properties": {"x": {"type": "integer"}, "y": {"type": "integer"}},
         "required": ["x"], "additionalProperties": False}


@pytest.mark.parametrize("annotation, expected, required", [
    (int, {"type": "integer"}, True),
    (float, {"type": "number"}, True),
    (bool, {"type": "boolean"}, True),
    (str, {"type": "string"}, True),
    (list[int], {"type": "array", "items": {"type": "integer"}}, True),
    (tuple[str, ...], {"type": "array", "items": {"type": "string"}}, True),
    (tuple[int, str], {"type": "array", "prefixItems": [{"type": "integer"}, {"type": "string"}],
                       "minItems": 2, "maxItems": 2}, True),
    (dict[str, float], {"type": "object", "additionalProperties": {"type": "number"}}, True),
    (Literal["fast", "slow"], {"type": "string", "enum": ["fast", "slow"]}, True),
    (Literal[1, "x"], {"enum": [1, "x"]}, True),
    (Color, {"type": "string", "enum": ["red", "blue"]}, True),
    (Level, {"type": "integer", "enum": [1, 2]}, True),
    (int | None, {"type": "integer"}, False),
    (Optional[list[str]], {"type": "array", "items": {"type": "string"}}, False),
    (list[int | None], {"type": "array", "items": {"anyOf": [{"type": "integer"}, {"type": "null"}]}}, True),
    (int | str, {"anyOf": [{"type": "integer"}, {"type": "string"}]}, True),
    (Point, POINT, True),
    (Box, {"type": "object", "properties": {"width": {"type": "number"}, "label": {"type": "string"}},
           "required": [], "additionalProperties": False}, True),
    (Shape, {"type": "object", "properties": {"corner": POINT, "tags": {"type": "array", "items": {"type": "string"}}},
             "required": ["corner"], "additionalProperties": False}, True),
    (Annotated[int, "How many"], {"type": "integer", "description": "How many"}, True),
    (object, {}, True),
])
def test_annotations_give_the_schemas_users_expect(annotation, expected, required):
    schema, required_names = schema_of(annotation)
    assert schema == expected
    assert ("value" in required_names) is required


def test_a_parameter_with_a_default_is_optional_and_the_schema_is_closed():
    engine = tallwick.Engine(tools=False)

    @engine.tool("search", "Searches", rich_schema=True)
    def search(query: str, limit: int = 10) -> str:
        return ""

    assert engine.tool_schemas()[0]["input_schema"] == {
        "type": "object", "properties": {"query": {"type": "string"}, "limit": {"type": "integer"}},
        "required": ["query"], "additionalProperties": False}


GOOGLE = '''Search the notes.

    Args:
        query (str): Words to look for,
            all of them.
        limit: How many notes at most.

    Returns:
        The notes.
    '''

NUMPY = '''Search the notes.

    Parameters
    ----------
    query : str
        Words to look for,
        all of them.
    limit : int, optional
        How many notes at most.

    Returns
    -------
    str
    '''

REST = '''Search the notes.

    :param query: Words to look for,
        all of them.
    :param int limit: How many notes at most.
    :returns: The notes.
    '''


@pytest.mark.parametrize("docstring", [GOOGLE, NUMPY, REST], ids=["google", "numpy", "rest"])
def test_argument_descriptions_come_from_the_docstring(docstring):
    engine = tallwick.Engine(tools=False)

    def search(query: str, limit: int = 10) -> str:
        return ""

    search.__doc__ = docstring
    engine.register_tool(search, "search", "Searches the notes", rich_schema=True)
    properties = engine.tool_schemas()[0]["input_schema"]["properties"]
    assert properties["query"]["description"] == "Words to look for, all of them."
    assert properties["limit"]["description"] == "How many notes at most."


def paint_engine(calls):
    engine = tallwick.Engine(tools=False)

    @engine.tool("paint", "Paints a point", rich_schema=True)
    def paint(where: Point, color: Color, mode: Literal["fast", "slow"], note: str | None, times: int = 1) -> str:
        calls.append((where, color, mode, note, times))
        return "painted"

    return engine


def test_valid_input_reaches_the_function_as_members_and_instances():
    calls = []
    engine = paint_engine(calls)
    engine.step([{"type": "tool_use", "id": "1", "name": "paint",
                  "input": {"where": {"x": 3}, "color": "blue", "mode": "fast", "times": 2.0}}])
    assert engine.messages[-1]["content"][0]["content"] == "painted"
    assert calls == [(Point(3, 0), Color.BLUE, "fast", None, 2)]
    assert isinstance(calls[0][4], int)


@pytest.mark.parametrize("given, problems", [
    ({"where": {"x": "three"}, "color": "red", "mode": "fast"}, ["where.x must be an integer, not 'three'"]),
    ({"where": {"x": 1}, "color": "green", "mode": "fast"}, ["color must be one of 'red', 'blue', not 'green'"]),
    ({"where": {"x": 1}, "color": "red"}, ["mode is required"]),
    ({"where": {"x": 1, "z": 2}, "color": "red", "mode": "slow"}, ["where.z is not a known field (known: x, y)"]),
    ({"where": {"x": 1}, "color": "red", "mode": "slow", "colour": "red"},
     ["colour is not a parameter of this tool (it takes: where, color, mode, note, times)"]),
    ({"where": [1, 2], "color": "red", "mode": "slow", "times": "many"},
     ["where must be an object, not [1, 2]", "times must be an integer, not 'many'"]),
])
def test_input_that_does_not_fit_is_an_error_result_and_the_function_does_not_run(given, problems):
    calls = []
    engine = paint_engine(calls)
    engine.step([{"type": "tool_use", "id": "1", "name": "paint", "input": given}])
    result = engine.messages[-1]["content"][0]
    assert result["is_error"] is True and calls == []
    assert result["content"] == ("Error: the input does not fit the tool's input schema: " + "; ".join(problems)
                                 + ". Nothing was run; call the tool again with corrected input.")


def test_a_null_for_an_optional_parameter_leaves_its_default():
    calls = []
    engine = paint_engine(calls)
    engine.step([{"type": "tool_use", "id": "1", "name": "paint",
                  "input": {"where": {"x": 1}, "color": "red", "mode": "slow", "note": None, "times": None}}])
    assert calls == [(Point(1, 0), Color.RED, "slow", None, 1)]


def test_a_given_schema_is_kept_and_checked():
    engine = tallwick.Engine(tools=False)
    schema = {"type": "object", "properties": {"n": {"type": "integer"}}, "required": ["n"]}
    engine.register_tool(lambda n: str(n * 2), "double", "Doubles", schema, rich_schema=True)
    assert engine.tool_schemas()[0]["input_schema"] == schema
    engine.step([{"type": "tool_use", "id": "1", "name": "double", "input": {"n": "two"}}])
    assert engine.messages[-1]["content"][0]["content"].startswith(
        "Error: the input does not fit the tool's input schema: n must be an integer, not 'two'")


def test_subagent_tools_and_async_tools_take_rich_schemas_too():
    helper = tallwick.SubAgent("Helps", None)

    @helper.tool("wait", "Waits", rich_schema=True)
    async def wait(seconds: float, reason: Literal["rate", "retry"]) -> str:
        await asyncio.sleep(0)
        return f"waited {seconds!r} for {reason}"

    assert helper.tool_schemas()[0]["input_schema"]["properties"]["reason"] == {"type": "string",
                                                                               "enum": ["rate", "retry"]}
    engine = tallwick.Engine(tools=False)
    engine.add_subagent("helper", helper)

    async def model(messages, tools):
        return [{"type": "tool_use", "id": "1", "name": "wait", "input": {"seconds": 1, "reason": "rate"}}] \
            if len(messages) == 2 else "done"

    answer = asyncio.run(tallwick.arun(
        engine, main_model([[{"type": "tool_use", "id": "p", "name": "helper", "input": {"task": "wait"}}], "ok"]),
        "go", subagent_models={"helper": model}))
    assert answer == "ok"
    assert helper.messages[2]["content"][0]["content"] == "waited 1.0 for rate"


def main_model(responses):
    calls = []

    def model(messages, tools):
        calls.append(messages)
        return responses[len(calls) - 1]

    return model


def test_without_rich_schema_the_schema_is_as_it_always_was():
    engine = tallwick.Engine(tools=False)

    @engine.tool("paint", "Paints")
    def paint(where: Point, color: Color, ids: list[int], note: str | None = None) -> str:
        """Paints.

        Args:
            where: Where to paint.
        """
        return ""

    schema = engine.tool_schemas()[0]["input_schema"]
    assert schema == {"type": "object", "required": ["where", "color", "ids"], "properties": {
        "where": {"type": "string"}, "color": {"type": "string"}, "ids": {"type": "array"}, "note": {"type": "string"}}}
    # The arguments are still checked against the annotations, as every function tool's are.
    engine.step([{"type": "tool_use", "id": "1", "name": "paint", "input": {"where": 5, "color": 1, "ids": "x"}}])
    assert engine.messages[-1]["content"][0]["content"] == (
        "Error: the input does not fit the tool's input schema: where must be an object, not 5; color must be one "
        "of 'red', 'blue', not 1; ids must be an array, not 'x'. Nothing was run; call the tool again with corrected "
        "input.")
