"""Function tools: a tool_use whose input holds many keys, against calling the function directly."""

import json

import _tallwick

KEYS = 20_000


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

    return [(f"function tool, input of {KEYS:,} keys", ours, "f(**json.loads(json.dumps(input)))", theirs)]
