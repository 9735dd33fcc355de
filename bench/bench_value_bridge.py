"""The value bridge: a 1,000-message conversation into the engine and back."""

import copy
import json

import _tallwick
from timing import best_of, row


def conversation(n=1000):
    """A coding session's shape: tool calls with their inputs, results of a few hundred bytes."""
    messages = []
    for i in range(n):
        if i % 2 == 0:
            messages.append({"role": "assistant", "content": [
                {"type": "text", "text": f"Let me look at file number {i} and check what it says about the bug."},
                {"type": "tool_use", "id": f"toolu_{i:06d}", "name": "Read",
                 "input": {"file_path": f"/home/user/project/src/module_{i}.py", "offset": 0, "limit": 200}},
            ]})
        else:
            messages.append({"role": "user", "content": [
                {"type": "tool_result", "tool_use_id": f"toolu_{i - 1:06d}",
                 "content": "\n".join(f"{n}\tdef function_{n}(x): return x * {n}" for n in range(1, 12))},
            ]})
    return messages


def run():
    messages = conversation()
    engine = _tallwick.Engine(tools=False)

    def ours():
        engine.messages = messages
        return engine.messages

    assert ours() == json.loads(json.dumps(messages))
    t_ours = best_of(ours, repeat=7)
    return [
        row("bridge: 1,000 messages in and out", t_ours, "json.loads(json.dumps(x))",
            best_of(lambda: json.loads(json.dumps(messages)), repeat=7)),
        row("bridge: 1,000 messages in and out", t_ours, "copy.deepcopy(x)",
            best_of(lambda: copy.deepcopy(messages), repeat=7)),
    ]
