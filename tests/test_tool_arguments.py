# Function tools without rich schemas: arguments converted by the annotations (pydantic, lax), refusals naming
# the parameter, and return values as the model's text.
import asyncio
import dataclasses
import datetime
import functools
import uuid
from decimal import Decimal
from typing import Optional

import pydantic
import pytest

import tallwick
import _tallwick as tw
from conftest import tool_use


class Invoice(pydantic.BaseModel):
    total: Decimal
    lines: list[str] = []


@dataclasses.dataclass
class Point:
    x: int
    y: int = 0


def int_param(value: int): return value
def bool_param(value: bool): return value
def list_param(value: list[int]): return value
def optional_param(value: Optional[int] = 5): return value
def model_param(value: Invoice): return value
def dataclass_param(value: Point): return value
def date_param(value: datetime.date): return value
def unannotated_param(value): return value


def call(func, given):
    """Runs `func` as a tool with {"value": given}; (what it received, the tool_result block)."""
    received = []

    @functools.wraps(func)  # the same signature and annotations, so the tool reads them
    def recorded(**kwargs):
        received.append(func(**kwargs))
        return "ran"

    engine = tw.Engine(tools=False)
    engine.register_tool(recorded, "f", "d")
    engine.step([tool_use("1", "f", {"value": given})])
    return received, engine.messages[-1]["content"][0]


@pytest.mark.parametrize("func, given, expected", [
    (int_param, "2", 2),
    (int_param, 3.0, 3),
    (bool_param, "true", True),
    (bool_param, 0, False),
    (list_param, ["1", 2], [1, 2]),
    (optional_param, None, None),
    (optional_param, "7", 7),
    (model_param, {"total": "12.50", "lines": ["tea"]}, Invoice(total=Decimal("12.50"), lines=["tea"])),
    (dataclass_param, {"x": "4"}, Point(4, 0)),
    (date_param, "2024-02-29", datetime.date(2024, 2, 29)),
    (unannotated_param, "2", "2"),
    (unannotated_param, {"any": [1]}, {"any": [1]}),
], ids=lambda case: getattr(case, "__name__", None))
def test_arguments_are_converted_by_the_annotations(func, given, expected):
    received, block = call(func, given)
    assert block == {"type": "tool_result", "tool_use_id": "1", "content": "ran"}
    assert received == [expected] and type(received[0]) is type(expected)


@pytest.mark.parametrize("func, given, problem", [
    (int_param, "two", "value must be an integer, not 'two'"),
    (int_param, 2.5, "value must be an integer, not 2.5"),
    (bool_param, "perhaps", "value must be true or false, not 'perhaps'"),
    (list_param, [1, "x"], "value[1] must be an integer, not 'x'"),
    (list_param, "1,2", "value must be an array, not '1,2'"),
    (optional_param, [], "value must be an integer, not []"),
    (model_param, {"lines": []}, "value.total is required"),
    (dataclass_param, 5, "value must be an object, not 5"),
    (date_param, "yesterday", "value: Input should be a valid date or datetime, input is too short"),
])
def test_an_argument_that_does_not_fit_is_an_error_result_and_the_function_is_not_called(func, given, problem):
    received, block = call(func, given)
    assert received == []
    assert block["is_error"] is True
    assert block["content"] == (f"Error: the input does not fit the tool's input schema: {problem}. Nothing was run; "
                                "call the tool again with corrected input.")


def test_the_model_sending_numbers_as_text_gets_the_sum():
    engine = tw.Engine(tools=False)

    @engine.tool("add", "Adds two numbers")
    def add(a: int, b: int) -> int:
        return a + b

    engine.step([tool_use("1", "add", {"a": "2", "b": "3"})])
    assert engine.messages[-1]["content"][0]["content"] == "5"
    # The schema the model sees stays as it was.
    assert engine.tool_schemas()[0]["input_schema"]["properties"] == {"a": {"type": "integer"},
                                                                      "b": {"type": "integer"}}


def test_every_wrong_argument_is_named_and_missing_ones_are_left_to_the_call():
    engine = tw.Engine(tools=False)
    engine.register_tool(lambda a, b: "ran", "two", "d")
    block = _step(engine, "two", {"a": 1})
    assert block["content"].startswith("Error (Python): TypeError: ")  # as before: Python's own words

    def typed(a: int, when: datetime.date, note: str = "") -> str:
        return "ran"

    engine.register_tool(typed, "typed", "d")
    block = _step(engine, "typed", {"a": "x", "when": "soon", "note": 5})
    assert block["is_error"] is True
    assert "a must be an integer, not 'x'; when: Input should be a valid date" in block["content"]
    assert "note must be a string, not 5" in block["content"]


def _step(engine, name, given):
    engine.reset()
    engine.step([tool_use("1", name, given)])
    return engine.messages[-1]["content"][0]


def test_an_async_tool_gets_converted_arguments_under_arun():
    engine = tw.Engine(tools=False)
    received = []

    @engine.tool("wait", "Waits")
    async def wait(seconds: float, until: datetime.date) -> str:
        received.append((seconds, until))
        return "waited"

    responses = [[tool_use("1", "wait", {"seconds": "1.5", "until": "2030-01-01"})], "done"]
    answer = asyncio.run(tallwick.arun(engine, lambda messages, tools: responses.pop(0), "go"))
    assert answer == "done" and received == [(1.5, datetime.date(2030, 1, 1))]


class Opaque:
    pass


def test_types_pydantic_cannot_check_are_passed_as_they_come():
    engine = tw.Engine(tools=False)
    received = []

    def take(thing: Opaque, later: "Unresolved") -> str:  # noqa: F821
        received.append((thing, later))
        return "ran"

    engine.register_tool(take, "take", "d")
    engine.step([tool_use("1", "take", {"thing": 5, "later": [1]})])
    assert received == [(5, [1])]

    def unresolved_inside(items: list["Nope"], n: int) -> str:  # noqa: F821
        received.append((items, n))
        return "ran"

    for rich in (False, True):
        engine.register_tool(unresolved_inside, "inside", "d", rich_schema=rich)
        engine.step([tool_use("2", "inside", {"items": [1], "n": "2"})])
    assert received[1:] == [([1], 2), ([1], 2)]


WHEN = datetime.date(2024, 2, 29)
ID = uuid.UUID("12345678-1234-5678-1234-567812345678")


@pytest.mark.parametrize("value, text", [
    ({"a": 1, "b": [1, 2]}, '{"a": 1, "b": [1, 2]}'),
    ([{"k": None}, True], '[{"k": null}, true]'),
    ((1, "été"), '[1, "été"]'),
    ({"when": WHEN, "id": ID, "price": Decimal("1.50"), "at": Point(1, 2)},
     '{"when": "2024-02-29", "id": "12345678-1234-5678-1234-567812345678", "price": "1.50", "at": {"x": 1, "y": 2}}'),
    ({"invoice": Invoice(total=Decimal("3"))}, '{"invoice": {"total": "3", "lines": []}}'),
    ({(1, 2): "tuple key"}, "{(1, 2): 'tuple key'}"),
    (None, "(no output)"),
    (b"caf\xc3\xa9 \xff!", "café \ufffd!"),
    (bytearray(b"ok"), "ok"),
    (Point(1, 2), "Point(x=1, y=2)"),
])
def test_return_values_become_the_models_text(value, text):
    engine = tw.Engine(tools=False)
    engine.register_tool(lambda: value, "f", "d")
    engine.step([tool_use("1", "f", {})])
    assert engine.messages[-1]["content"][0] == {"type": "tool_result", "tool_use_id": "1", "content": text}
