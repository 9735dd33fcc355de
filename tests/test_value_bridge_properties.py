# Property tests of the value bridge: arbitrary values round-trip by the conversion rules,
# and arbitrary junk is refused with the documented exception, leaving the engine as it was.
import collections
import contextlib
import enum
import gc
import math
import sys

import pytest
from hypothesis import given
from hypothesis import strategies as st

import _tallwick
from example_budget import budget

MAX_DEPTH = 1000
CAST_ERROR = r"^Unable to cast Python instance of type "


class Colour(enum.IntEnum):
    RED = 1
    HUGE = 2**62


class Ratio(float):
    pass


class Label(str):
    pass


class Opaque:
    """A user-defined object: the bridge stores the text of its str()."""

    def __init__(self, tag):
        self.tag = tag

    def __str__(self):
        return f"Opaque<{self.tag}>"


Pair = collections.namedtuple("Pair", "left right")

TEXT = st.text(st.characters(exclude_categories=("Cs",)), max_size=12)
INT64 = st.integers(min_value=-(2**63), max_value=2**63 - 1)
KEYS = st.one_of(TEXT, TEXT.map(str.encode))

LEAVES = st.one_of(
    st.none(),
    st.booleans(),
    INT64,
    st.floats(),
    TEXT,
    st.binary(max_size=12),
    st.sampled_from(list(Colour)),
    st.floats().map(Ratio),
    TEXT.map(Label),
    st.sets(st.integers(0, 9), max_size=3),
    st.binary(max_size=4).map(bytearray),
    TEXT.map(Opaque),
)


def containers(children):
    return st.one_of(
        st.lists(children, max_size=4),
        st.lists(children, max_size=4).map(tuple),
        st.tuples(children, children).map(lambda pair: Pair(*pair)),
        st.dictionaries(KEYS, children, max_size=4),
        st.dictionaries(KEYS, children, max_size=4).map(collections.OrderedDict),
    )


VALUES = st.recursive(LEAVES, containers, max_leaves=25)


def expected(value):
    """What Engine.messages gives back for `value` stored by Engine.add."""
    if value is None or type(value) is bool:
        return value
    if isinstance(value, int):
        return int(value)
    if isinstance(value, float):
        return float(value)
    if isinstance(value, str):
        return str.__str__(value)
    if isinstance(value, bytes):
        return value.decode("utf-8", "replace")
    if isinstance(value, dict):
        merged = {}
        for key, item in value.items():
            merged[key.decode() if isinstance(key, bytes) else key] = expected(item)
        return {key: merged[key] for key in sorted(merged)}
    if isinstance(value, (list, tuple)):
        return [expected(item) for item in value]
    return str(value)


def same(a, b):
    """Equal, with the same types everywhere, the same key order, and NaN equal to NaN."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        if math.isnan(a) or math.isnan(b):
            return math.isnan(a) and math.isnan(b)
        return a == b and math.copysign(1, a) == math.copysign(1, b)
    if isinstance(a, list):
        return len(a) == len(b) and all(map(same, a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[key], b[key]) for key in a)
    return a == b


def owned_objects(value):
    """Every container and user object inside `value` (each once), for reference counts."""
    seen = {}
    pending = [value]
    while pending:
        obj = pending.pop()
        if id(obj) in seen:
            continue
        if isinstance(obj, (list, tuple, dict, Opaque, set, bytearray)):
            seen[id(obj)] = obj
        if isinstance(obj, dict):
            pending.extend(obj.keys())
            pending.extend(obj.values())
        elif isinstance(obj, (list, tuple)):
            pending.extend(obj)
    return seen


def reference_counts(value):
    return {key: sys.getrefcount(obj) for key, obj in owned_objects(value).items()}


@contextlib.contextmanager
def collector_paused():
    """No garbage collection in between: freeing some unrelated cycle that still
    refers to one of the objects would change its count without any fault."""
    gc.collect()
    gc.disable()
    try:
        yield
    finally:
        gc.enable()


@budget(200)
@given(VALUES)
def test_add_then_messages_gives_the_value_by_the_rules(value):
    engine = _tallwick.Engine(tools=False)
    with collector_paused():
        counts = reference_counts(value)
        engine.add("user", value)
        counts_after = reference_counts(value)
    message = engine.messages[-1]

    assert list(message) == ["content", "role"]
    assert message["role"] == "user"
    assert same(message["content"], expected(value))
    assert counts_after == counts, "the engine kept or leaked a reference to the caller's objects"


@budget(100)
@given(st.lists(VALUES, max_size=5))
def test_messages_setter_stores_items_by_the_same_rules(values):
    engine = _tallwick.Engine(tools=False)
    engine.messages = values
    first, second = engine.messages, engine.messages

    assert same(first, [expected(value) for value in values])
    if first and isinstance(first[0], (list, dict)):
        first[0].clear()
        assert same(engine.messages, second), "a returned value shares structure with the engine"


def nested(kind, depth, leaf=1):
    value = leaf
    for level in range(depth):
        value = {"k": value} if kind == "dict" or (kind == "mixed" and level % 2) else [value]
        if kind == "tuple":
            value = tuple(value)
    return value


@pytest.mark.parametrize("kind", ["list", "dict", "tuple", "mixed"])
def test_the_deepest_accepted_value_reads_back(kind):
    engine = _tallwick.Engine(tools=False)
    engine.add("user", nested(kind, MAX_DEPTH))
    engine.step([{"type": "text", "text": "done", "extra": nested(kind, MAX_DEPTH - 2)}])

    content = engine.messages[0]["content"]
    for _ in range(MAX_DEPTH):
        content = content["k"] if isinstance(content, dict) else content[0]
    assert content == 1
    assert engine.messages[1]["content"][0]["text"] == "done"


class Unprintable:
    def __str__(self):
        raise KeyError("no text for this object")


class SurrogateText:
    def __str__(self):
        return "bad \udc80 text"


class BigInt(int):
    pass


def self_list():
    items = [1]
    items.append(items)
    return items


def self_dict():
    mapping = {"a": 1}
    mapping["me"] = mapping
    return mapping


def two_step_cycle():
    outer = {"inner": []}
    outer["inner"].append({"back": (outer,)})
    return outer


JUNK = [
    ("list 1001 deep", lambda: nested("list", MAX_DEPTH + 1), RecursionError, None),
    ("dict 1001 deep", lambda: nested("dict", MAX_DEPTH + 1), RecursionError, None),
    ("tuple 1001 deep", lambda: nested("tuple", MAX_DEPTH + 1), RecursionError, None),
    ("mixed 200000 deep", lambda: nested("mixed", 200_000), RecursionError, None),
    ("list holding itself", self_list, ValueError, "^Circular reference detected$"),
    ("dict holding itself", self_dict, ValueError, "^Circular reference detected$"),
    ("cycle through a tuple", two_step_cycle, ValueError, "^Circular reference detected$"),
    ("2**63", lambda: [2**63], RuntimeError, CAST_ERROR + "<class 'int'>"),
    ("-2**63 - 1", lambda: {"n": -(2**63) - 1}, RuntimeError, CAST_ERROR + "<class 'int'>"),
    ("10**400", lambda: 10**400, RuntimeError, CAST_ERROR + "<class 'int'>"),
    ("big int subclass", lambda: [BigInt(2**64)], RuntimeError, CAST_ERROR + "<class '.*BigInt'>"),
    ("lone surrogate", lambda: ["ok", "\ud800"], RuntimeError, CAST_ERROR + "<class 'str'>"),
    ("lone surrogate key", lambda: {"\udfff": 1}, RuntimeError, CAST_ERROR + "<class 'str'>"),
    ("str() gives a surrogate", lambda: [SurrogateText()], RuntimeError, CAST_ERROR + "<class 'str'>"),
    ("int key", lambda: {"a": 1, 2: "b"}, RuntimeError, CAST_ERROR + "<class 'int'>"),
    ("bool key", lambda: {True: 1}, RuntimeError, CAST_ERROR + "<class 'bool'>"),
    ("None key", lambda: [{None: 1}], RuntimeError, CAST_ERROR + "<class 'NoneType'>"),
    ("tuple key", lambda: {(1, 2): 1}, RuntimeError, CAST_ERROR + "<class 'tuple'>"),
    ("frozenset key", lambda: {frozenset(): 1}, RuntimeError, CAST_ERROR + "<class 'frozenset'>"),
    ("str() raises", lambda: {"x": [Unprintable()]}, KeyError, "no text for this object"),
]


def engine_with_history():
    engine = _tallwick.Engine(tools=False)
    engine.add("user", {"before": [1, 2.5, "three"]})
    return engine


def assert_unchanged(engine, snapshot):
    assert engine.messages == snapshot
    assert not engine.done and engine.turn_count == 0
    engine.add("user", "still works")
    assert engine.messages[-1] == {"content": "still works", "role": "user"}


@pytest.mark.parametrize("make_junk, error, message", [case[1:] for case in JUNK], ids=[case[0] for case in JUNK])
@pytest.mark.parametrize("entry", ["add", "step"])
def test_junk_is_refused_and_leaves_the_engine_unchanged(entry, make_junk, error, message):
    engine = engine_with_history()
    snapshot = engine.messages
    junk = make_junk()

    with collector_paused(), pytest.raises(error, match=message):
        counts = reference_counts(junk)
        try:
            if entry == "add":
                engine.add("user", junk)
            else:
                engine.step(junk)
        finally:
            counts_after = reference_counts(junk)

    assert counts_after == counts, "a reference leaked on the error path"
    assert_unchanged(engine, snapshot)


def junk_of_kind(kind, draw):
    """(junk value, exception, message pattern) of one kind."""
    if kind == "big int":
        number = draw(st.one_of(st.integers(min_value=2**63), st.integers(max_value=-(2**63) - 1)))
        return number, RuntimeError, CAST_ERROR + "<class 'int'>"
    if kind == "surrogate":
        text = draw(TEXT) + draw(st.characters(categories=["Cs"])) + draw(TEXT)
        value = draw(st.sampled_from([text, {text: 1}, {"k": text}]))
        return value, RuntimeError, CAST_ERROR + "<class 'str'>"
    if kind == "key":
        key = draw(st.one_of(st.integers(), st.none(), st.floats(allow_nan=False), st.tuples(st.integers())))
        return {key: draw(LEAVES)}, RuntimeError, CAST_ERROR + f"<class '{type(key).__name__}'>"
    if kind == "cycle":
        loop = draw(st.sampled_from([[], {}]))
        holder = [draw(LEAVES)]
        if isinstance(loop, list):
            loop.extend([holder, draw(LEAVES)])
        else:
            loop["holder"] = holder
        holder.append(loop)
        return loop, ValueError, "^Circular reference detected$"
    depth = draw(st.integers(MAX_DEPTH + 1, 3 * MAX_DEPTH))
    return nested(draw(st.sampled_from(["list", "dict", "tuple", "mixed"])), depth), RecursionError, None


def planted(value, junk, draw):
    """`value` with `junk` placed in one of its containers (or next to it)."""
    containers_in_value = [
        obj for obj in owned_objects(value).values() if isinstance(obj, (list, dict)) and not isinstance(obj, Pair)
    ]
    if not containers_in_value:
        return [value, junk]
    target = draw(st.sampled_from(containers_in_value))
    if isinstance(target, list):
        target.insert(draw(st.integers(0, len(target))), junk)
    else:
        target[draw(TEXT) + "\x00junk"] = junk
    return value


@st.composite
def values_with_junk(draw):
    kind = draw(st.sampled_from(["big int", "surrogate", "key", "cycle", "deep"]))
    junk, error, message = junk_of_kind(kind, draw)
    return planted(draw(VALUES), junk, draw), error, message


@budget(150)
@given(values_with_junk())
def test_junk_anywhere_gives_the_documented_error(case):
    value, error, message = case
    engine = engine_with_history()
    snapshot = engine.messages

    with collector_paused(), pytest.raises(error, match=message):
        counts = reference_counts(value)
        try:
            engine.add("assistant", value)
        finally:
            counts_after = reference_counts(value)

    assert counts_after == counts, "a reference leaked on the error path"
    assert_unchanged(engine, snapshot)


def test_a_key_that_is_not_utf8_is_refused_and_the_engine_stays_readable():
    engine = _tallwick.Engine(tools=False)
    with pytest.raises(RuntimeError, match="not valid UTF-8"):
        engine.add("user", {b"\xff": 1})
    assert engine.messages == []
    engine.add("user", "fine")
    assert engine.messages == [{"content": "fine", "role": "user"}]
