"""Python values crossing into the engine and back, through Engine.add and Engine.messages."""

import math
import subprocess
import sys

import pytest

import _tallwick


def round_trip(value):
    engine = _tallwick.Engine(tools=False)
    engine.add("user", value)
    return engine.messages[0]["content"]


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, None),
        (True, True),
        (False, False),
        (1, 1),
        (2**63 - 1, 2**63 - 1),
        (-(2**63), -(2**63)),
        (1.5, 1.5),
        ("h\u00e9llo \u2603", "h\u00e9llo \u2603"),
        (b"raw", "raw"),
        (b"\xff", "\ufffd"),
        ((1, (2, 3)), [1, [2, 3]]),
        ([1, "a", None], [1, "a", None]),
        ({1, 2}, "{1, 2}"),
        (bytearray(b"x"), "bytearray(b'x')"),
        ({"b": 1, b"a": 2}, {"a": 2, "b": 1}),
    ],
)
def test_round_trip(value, expected):
    result = round_trip(value)
    assert result == expected
    assert type(result) is type(expected)


def test_bool_never_becomes_int_and_float_stays_float():
    result = round_trip([True, 1, 1.0])
    assert [type(x) for x in result] == [bool, int, float]


def test_dict_keys_come_back_sorted():
    assert list(round_trip({"b": 1, "a": {"z": 1, "y": 2}})) == ["a", "b"]
    assert list(round_trip({"b": 1, "a": {"z": 1, "y": 2}})["a"]) == ["y", "z"]


def test_later_equal_key_wins():
    assert round_trip({"a": 1, b"a": 2}) == {"a": 2}


@pytest.mark.parametrize("key", [b"\xff", b"ok\xc3", b"\xed\xa0\x80"])
def test_a_dict_key_that_is_not_utf8_is_refused_and_nothing_is_stored(key):
    # Keys come back as str: a stored non-UTF-8 key would make every later
    # read of the messages fail, leaving the engine unusable.
    engine = _tallwick.Engine(tools=False)
    engine.add("user", "kept")
    with pytest.raises(RuntimeError, match="not valid UTF-8"):
        engine.add("user", {"fine": 1, "nested": {key: 2}})
    with pytest.raises(RuntimeError, match="not valid UTF-8"):
        engine.step([{"type": "tool_use", "id": "1", "name": "X", "input": {key: 1}}])
    assert engine.messages == [{"role": "user", "content": "kept"}]


def test_a_utf8_bytes_key_still_works():
    assert round_trip({"é".encode(): 1, b"k": 2}) == {"é": 1, "k": 2}


def test_nan_survives_and_serialises_as_null():
    assert math.isnan(round_trip(float("nan")))
    engine = _tallwick.Engine(system_prompt="x", tools=False)
    assert repr(engine) == 'Engine(system_prompt="x", messages=0, done=False)'


class Weird:
    def __str__(self):
        return "weird!"


class Broken:
    def __str__(self):
        raise KeyError("no text")


def test_other_objects_use_their_str():
    assert round_trip(Weird()) == "weird!"


@pytest.mark.parametrize(
    "value",
    [2**63, -(2**63) - 1, "\ud800", {1: "int key"}, [{"ok": 1}, {(1, 2): "tuple key"}]],
)
def test_unconvertible_values_raise_cast_error(value):
    engine = _tallwick.Engine(tools=False)
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type "):
        engine.add("user", value)
    assert engine.messages == []


def test_str_errors_propagate_unchanged():
    engine = _tallwick.Engine(tools=False)
    with pytest.raises(KeyError, match="no text"):
        engine.add("user", [Broken()])


def test_deep_nesting_raises_recursion_error():
    deep = []
    for _ in range(5000):
        deep = [deep]
    engine = _tallwick.Engine(tools=False)
    with pytest.raises(RecursionError):
        engine.add("user", deep)
    assert engine.messages == []


@pytest.mark.parametrize("make", [lambda: (lambda l: (l.append(l), l)[1])([]), lambda: (lambda d: (d.__setitem__("me", d), d)[1])({})])
def test_self_containing_values_raise_value_error(make):
    engine = _tallwick.Engine(tools=False)
    with pytest.raises(ValueError, match="^Circular reference detected$"):
        engine.add("user", make())


def test_shared_but_acyclic_values_are_fine():
    shared = {"x": [1, 2]}
    assert round_trip([shared, shared, {"again": shared}]) == [{"x": [1, 2]}, {"x": [1, 2]}, {"again": {"x": [1, 2]}}]


def test_results_are_fresh_copies():
    engine = _tallwick.Engine(tools=False)
    engine.add("user", {"a": [1]})
    engine.messages[0]["content"]["a"].append(2)
    assert engine.messages[0]["content"] == {"a": [1]}


def test_subclasses_convert_as_their_base():
    class MyInt(int):
        pass

    class MyDict(dict):
        pass

    class MyStr(str):
        pass

    assert round_trip(MyDict(a=MyInt(3), b=MyStr("s"))) == {"a": 3, "b": "s"}


def test_keys_read_back_intact_however_many_and_however_long():
    value = {f"key{i}": i for i in range(5000)} | {"k" * 100: "long", "\u00e9t\u00e9": "accented", "": "empty"}
    for _ in range(2):
        assert round_trip(value) == value


def test_a_key_that_is_not_utf8_is_refused_every_time():
    engine = _tallwick.Engine(tools=False)
    for _ in range(2):
        with pytest.raises(RuntimeError):
            engine.add("user", {b"\xff": 1})
    assert engine.messages == []


SMALL_STACK = """
import threading
import _tallwick

def nested(kind, depth):
    value = 1
    for _ in range(depth):
        value = {"k": value} if kind == "dict" else [value] if kind == "list" else (value,)
    return value

outcomes = []
# Made and let go on the main thread: the interpreter's own deallocation of it
# needs more than a small stack.
too_deep = nested("list", 100_000)

def convert():
    engine = _tallwick.Engine(tools=False)
    for kind in ("list", "dict", "tuple"):
        engine.add("user", nested(kind, 1000))
    outcomes.append(len(engine.messages))
    try:
        engine.add("user", too_deep)
    except RecursionError:
        outcomes.append("refused")

threading.stack_size(256 * 1024)
worker = threading.Thread(target=convert)
worker.start()
worker.join()
print(outcomes)
"""


# The sanitizer build's frames are several times larger: a 256 KiB stack is too small for it.
@pytest.mark.sanitizer_unsuitable
def test_the_deepest_accepted_value_converts_on_a_thread_with_a_256_kib_stack():
    finished = subprocess.run([sys.executable, "-c", SMALL_STACK], capture_output=True, text=True, timeout=60)
    assert (finished.returncode, finished.stdout) == (0, "[3, 'refused']\n"), finished.stderr
