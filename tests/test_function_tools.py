# Python functions as tools: keyword calls, result text, errors, derived schemas, tables, decorator.
import gc
import sys
import typing
from collections import OrderedDict
from typing import Optional

import pytest

import _tallwick as tw


class Point:
    pass


def run_tool(engine, name, tool_input):
    """One step calling `name`; returns the tool_result block."""
    block = {"type": "tool_use", "id": "t1", "name": name}
    if tool_input is not ...:
        block["input"] = tool_input
    assert engine.step([block]) is False
    return engine.messages[-1]["content"][0]


@pytest.fixture
def engine():
    return tw.Engine(tools=False)


@pytest.mark.parametrize(
    "tool_input, received",
    [
        ({"b": 2, "a": 1}, "[('a', 1), ('b', 2)]"),
        ({"\u00e9t\u00e9": [1, {"k": None}]}, "[('\u00e9t\u00e9', [1, {'k': None}])]"),
        (["x", 5], "[('0', 'x'), ('1', 5)]"),
        (None, "[]"),
        (..., "[]"),
        ("s", "[('', 's')]"),
        (7, "[('', 7)]"),
    ],
)
def test_input_becomes_keyword_arguments_in_key_order(engine, tool_input, received):
    engine.register_tool(lambda **kw: repr(list(kw.items())), "f", "d")
    block = run_tool(engine, "f", tool_input)
    assert block == {"content": received, "tool_use_id": "t1", "type": "tool_result"}


class Text(str):
    pass


@pytest.mark.parametrize(
    "value, text",
    [
        (None, "(no output)"),
        (42, "42"),
        ([1, 2], "[1, 2]"),
        (b"ab", "ab"),
        ({"k": 1}, '{"k": 1}'),
        ("h\u00e9llo\n", "h\u00e9llo\n"),
        (Text("plain"), "plain"),
    ],
)
def test_returned_value_becomes_text(engine, value, text):
    engine.register_tool(lambda: value, "f", "d")
    block = run_tool(engine, "f", {})
    assert block["content"] == text
    assert "is_error" not in block


def raise_bad():
    raise ValueError("bad")


class BadStr:
    def __str__(self):
        raise LookupError("no text")


@pytest.mark.parametrize(
    "func, tool_input, start, frame",
    [
        (raise_bad, {}, "Error (Python): ValueError: bad", "raise_bad"),
        (lambda a: a, {}, "Error (Python): TypeError: ", None),
        (lambda a: a, {"a": 1, "b": 2}, "Error (Python): TypeError: ", None),
        (lambda a: a, ["x"], "Error (Python): TypeError: ", None),
        (lambda: BadStr(), {}, "Error (Python): LookupError: no text", "__str__"),
        (lambda: "\ud800", {}, "Error: ", None),
    ],
)
def test_failures_become_error_results(engine, func, tool_input, start, frame):
    engine.register_tool(func, "f", "d")
    block = run_tool(engine, "f", tool_input)
    assert block["is_error"] is True
    assert block["content"].startswith(start)
    if frame is not None:
        # The traceback follows the message: a blank line, "At:", one line per frame.
        message, trace = block["content"].split("\n\nAt:\n", 1)
        assert message == start
        assert any(line.strip().endswith(": " + frame) for line in trace.splitlines())


@pytest.mark.parametrize("exception", [KeyboardInterrupt, SystemExit])
def test_interrupts_leave_step(engine, exception):
    def stop():
        raise exception()

    engine.register_tool(stop, "f", "d")
    with pytest.raises(exception):
        engine.step([{"type": "tool_use", "id": "t1", "name": "f", "input": {}}])
    assert [m["role"] for m in engine.messages] == ["assistant"]
    engine.add("user", "still usable")  # the engine is not left busy


def example(a: int, b: float = 1.0, c: bool = False, d="x"):
    pass


def unannotated(z, a):
    pass


def star(*args, **kwargs):
    pass


def corrected(
    numbers: list[int],
    weights: dict[str, float],
    where: Point,
    maybe: Optional[int],
    either: int | None,
    old_list: typing.List[str],
    pair: tuple[int, int],
    tags: set[str],
    frozen: frozenset,
    mapping: typing.Mapping[str, int],
    ordered: OrderedDict,
    sequence: typing.Sequence[int],
    text: str,
    raw: bytes,
    choice: typing.Union[int, str],
    flag: bool,
    any_value: typing.Any,
):
    pass


def postponed(
    numbers: "list[int]",
    weights: "Dict[str, float]",
    where: "Point",
    point_int: "Pointint",
    maybe: "Optional[int]",
    either: "float | None",
    qualified: "typing.Optional[bool]",
    integer: "integer",
    floaty: "floaty",
    quoted: "'int'",
    choice: "Union[int, str]",
):
    pass


class Holder:
    def method(self, x: int):
        pass


TYPES = {
    example: {"a": "integer", "b": "number", "c": "boolean", "d": "string"},
    unannotated: {"z": "string", "a": "string"},
    star: {"args": "string", "kwargs": "string"},
    corrected: {
        "numbers": "array", "weights": "object", "where": "string", "maybe": "integer", "either": "integer",
        "old_list": "array", "pair": "array", "tags": "array", "frozen": "array", "mapping": "object",
        "ordered": "object", "sequence": "array", "text": "string", "raw": "string", "choice": "string",
        "flag": "boolean", "any_value": "string",
    },
    postponed: {
        "numbers": "array", "weights": "object", "where": "string", "point_int": "string", "maybe": "integer",
        "either": "number", "qualified": "boolean", "integer": "string", "floaty": "string", "quoted": "integer",
        "choice": "string",
    },
    Holder().method: {"x": "integer"},
}


@pytest.mark.parametrize("func", list(TYPES), ids=lambda f: f.__name__)
def test_derived_schema(engine, func):
    engine.register_tool(func, "f", "d")
    schema = engine.tool_schemas()[0]["input_schema"]
    types = TYPES[func]
    assert list(schema) == ["properties", "required", "type"]
    assert schema["type"] == "object"
    # Properties come sorted; required keeps signature order and lists no defaults.
    assert list(schema["properties"]) == sorted(types)
    assert schema["properties"] == {name: {"type": t} for name, t in types.items()}
    defaults = {"b", "c", "d"} if func is example else set()
    assert schema["required"] == [name for name in types if name not in defaults]


def test_given_schema_is_stored_as_is_without_inspecting(engine):
    engine.register_tool(5, "n", "d", {"type": "object"})
    engine.register_tool(print, "s", "d", "any text")
    assert [s["input_schema"] for s in engine.tool_schemas()] == [{"type": "object"}, "any text"]
    assert run_tool(engine, "n", {})["content"].startswith("Error (Python): TypeError: ")


def test_failed_registration_changes_nothing(engine):
    engine.register_tool(lambda: 1, "keep", "d")
    circular = {}
    circular["self"] = circular
    with pytest.raises(TypeError):
        engine.register_tool(5, "bad", "d")
    with pytest.raises(ValueError):
        engine.register_tool(lambda: 2, "keep", "d", circular)
    assert engine.tool_names == ["keep"]
    assert run_tool(engine, "keep", {})["content"] == "1"


def test_same_name_replaces_and_moves_to_end(engine):
    engine.register_tool(lambda: "first", "A", "one")
    engine.register_tool(lambda: "b", "B", "d")
    engine.register_tool(lambda: "second", "A", "two")
    assert engine.tool_names == ["B", "A"]
    assert engine.tool_schemas()[1]["description"] == "two"
    assert run_tool(engine, "A", {})["content"] == "second"


def test_decorator_registers_and_returns_the_same_function(engine):
    decorator = engine.tool("t", "d")
    assert decorator.__name__ == "tool_decorator"
    assert decorator.__doc__ == "tallwick tool decorator"

    def add(a: int, b: int = 0):
        return a + b

    assert decorator(add) is add
    assert add(2, 3) == 5
    assert engine.tool_schemas() == [
        {"description": "d", "name": "t",
         "input_schema": {"properties": {"a": {"type": "integer"}, "b": {"type": "integer"}},
                          "required": ["a"], "type": "object"}}
    ]
    decorator(lambda: "later")  # each application registers again; the last wins
    assert engine.tool_names == ["t"]
    assert run_tool(engine, "t", {})["content"] == "later"


def test_decorator_keeps_its_engine_alive():
    engine = tw.Engine(tools=False)
    before = sys.getrefcount(engine)
    decorator = engine.tool("t", "d", {"type": "object"})
    assert sys.getrefcount(engine) == before + 1
    del engine
    gc.collect()
    decorator(lambda: None)  # must reach a live engine
    del decorator
    gc.collect()
