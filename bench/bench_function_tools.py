"""Function tools: a tool_use whose input holds many keys, against calling the function directly; a step of
many calls of a function whose annotations convert its arguments, against the same function unannotated."""

import json

import _tallwick

KEYS = 20_000
CALLS = 500


def collect(**fields):
    return str(len(fields))


def cases():
    wide = {f"field_{i}": i for i in range(KEYS)}
    engine = _tallwick.Engine(tools=False)
    engine.register_tool(collect, "collect", "Counts its arguments")
    block = [{"type": "tool_use", "id": "w", "name": "collect", "input": wide}]

    def ours():
        engine.reset()
        engine.step(block)
        assert engine.messages[-1]["content"][0]["content"] == str(KEYS)

    def theirs():
        assert collect(**json.loads(json.dumps(wide))) == str(KEYS)

    return [(f"function tool, input of {KEYS:,} keys", ours, "f(**json.loads(json.dumps(input)))", theirs),
            (f"{CALLS} calls of add(a: int, b: int) in one step", *typed_calls())]


def add_typed(a: int, b: int) -> int:
    return a + b


def add_plain(a, b):
    return int(a) + int(b)


def typed_calls():
    """Arguments converted by the annotations (pydantic), against the function converting them itself."""
    blocks = [{"type": "tool_use", "id": f"c{i}", "name": "add", "input": {"a": str(i), "b": i}} for i in range(CALLS)]

    def stepping(func):
        engine = _tallwick.Engine(tools=False)
        engine.register_tool(func, "add", "Adds")

        def step():
            engine.reset()
            engine.step(blocks)
            assert engine.messages[-1]["content"][-1]["content"] == str(2 * (CALLS - 1))

        return step

    return stepping(add_typed), "the same step, unannotated add", stepping(add_plain)
