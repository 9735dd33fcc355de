# Engines on several threads: each engine used from one thread gives the same results as a
# serial run, and an engine used from two threads at once refuses the second without harm.
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

import _tallwick

BUILTIN_NAMES = {schema["name"] for schema in _tallwick.default_tools()}
BUSY = "^Engine is busy"
WAIT_S = 30


class Digest(_tallwick.ToolBase):
    """A Python tool that takes its time, so the threads interleave inside step()."""

    def name(self):
        return "Digest"

    def description(self):
        return "Sums the code points of a text"

    def input_schema(self):
        return {"type": "object", "properties": {"text": {"type": "string"}}}

    def call(self, input_json):
        time.sleep(0.001)
        return str(sum(map(ord, input_json["text"])))


def shout(text: str, times: int = 1):
    time.sleep(0.001)
    return (text.upper() + "!") * times


def builtin_calls(workdir, worker):
    """Calls of the built-in tools this build has; none depends on timing or on the other workers."""
    path = str(workdir / "note.txt")
    calls = [
        ("Write", {"file_path": path, "content": f"alpha {worker}\nbeta\n"}),
        ("Edit", {"file_path": path, "old_string": "beta", "new_string": f"gamma {worker}"}),
        ("Read", {"file_path": path}),
        ("Grep", {"pattern": "gamma", "path": str(workdir), "output_mode": "content"}),
        ("Glob", {"pattern": "*.txt", "path": str(workdir)}),
        ("Bash", {"command": f"echo worker {worker}; cat {path}"}),
    ]
    return [(name, tool_input) for name, tool_input in calls if name in BUILTIN_NAMES]


def conversation(workdir, worker, rounds=6):
    """Runs one conversation on a new engine and returns its messages."""
    engine = _tallwick.Engine(system_prompt=f"worker {worker}")
    engine.register_tool(Digest())
    engine.register_tool(shout, "shout", "Shouts a text")
    workdir.mkdir(exist_ok=True)
    for turn in range(rounds):
        calls = [
            ("Digest", {"text": f"worker {worker} turn {turn}"}),
            ("shout", {"text": f"w{worker}", "times": turn % 3 + 1}),
            *builtin_calls(workdir, worker),
            ("Missing", {}),
        ]
        blocks = [{"type": "text", "text": f"turn {turn}"}]
        blocks += [{"type": "tool_use", "id": f"{turn}-{i}", "name": name, "input": x} for i, (name, x) in enumerate(calls)]
        assert engine.step(blocks) is False
    assert engine.step(f"worker {worker} done") is True
    return engine.messages


def test_engines_on_separate_threads_match_a_serial_run(tmp_path):
    workers = range(4)
    serial = [conversation(tmp_path / f"w{worker}", worker) for worker in workers]

    for _ in range(3):
        start = threading.Barrier(len(workers))

        def run(worker):
            start.wait(WAIT_S)
            return conversation(tmp_path / f"w{worker}", worker)

        with ThreadPoolExecutor(len(workers)) as pool:
            parallel = list(pool.map(run, workers))
        assert parallel == serial


class Gate(_tallwick.ToolBase):
    """Blocks inside step() until released, so another thread can try the engine meanwhile."""

    def __init__(self):
        super().__init__()
        self.entered = threading.Event()
        self.release = threading.Event()

    def name(self):
        return "Gate"

    def description(self):
        return "Waits to be released"

    def input_schema(self):
        return {"type": "object"}

    def call(self, input_json):
        self.entered.set()
        if not self.release.wait(WAIT_S):
            return "never released"
        return "passed"


INTRUSIONS = {
    "step": lambda engine: engine.step("sneaky answer"),
    "add": lambda engine: engine.add("user", "sneaky"),
    "read messages": lambda engine: engine.messages,
    "replace messages": lambda engine: setattr(engine, "messages", []),
    "reset": lambda engine: engine.reset(),
    "register": lambda engine: engine.register_tool(len, "length", "Counts"),
    "tool_schemas": lambda engine: engine.tool_schemas(),
    "repr": repr,
}


@pytest.mark.parametrize("intrude", INTRUSIONS.values(), ids=INTRUSIONS.keys())
def test_a_second_thread_is_refused_while_step_runs(intrude):
    engine = _tallwick.Engine(tools=False)
    gate = Gate()
    engine.register_tool(gate)
    engine.add("user", "go")
    outcome = {}
    stepper = threading.Thread(
        target=lambda: outcome.update(finished=engine.step([{"type": "tool_use", "id": "g", "name": "Gate"}]))
    )
    stepper.start()
    try:
        assert gate.entered.wait(WAIT_S)
        with pytest.raises(RuntimeError, match=BUSY):
            intrude(engine)
    finally:
        gate.release.set()
        stepper.join(WAIT_S)

    assert outcome == {"finished": False}
    assert engine.messages == [
        {"content": "go", "role": "user"},
        {"content": [{"id": "g", "name": "Gate", "type": "tool_use"}], "role": "assistant"},
        {"content": [{"content": "passed", "tool_use_id": "g", "type": "tool_result"}], "role": "user"},
    ]
    assert engine.step("over") is True and engine.last_answer == "over"


def test_a_tool_calling_back_into_its_engine_is_refused():
    engine = _tallwick.Engine(tools=False)
    target = [engine]  # cleared below, so no reference cycle through the engine outlives the test
    engine.register_tool(lambda: target[0].add("user", "from inside"), "meddle", "Calls back into the engine")

    assert engine.step([{"type": "tool_use", "id": "m", "name": "meddle", "input": {}}]) is False
    target.clear()

    result = engine.messages[-1]["content"][0]
    assert result["is_error"] is True
    assert result["content"].startswith("Error (Python): RuntimeError: Engine is busy")
    assert len(engine.messages) == 2


def test_a_subagent_is_refused_while_its_parent_steps_on_another_thread():
    engine = _tallwick.Engine(tools=False)
    gate = Gate()
    engine.register_tool(gate)
    helper = _tallwick.SubAgent("Helper", None)
    engine.add_subagent("Helper", helper)
    outcome = {}
    blocks = [
        {"type": "tool_use", "id": "h", "name": "Helper", "input": {"task": "look"}},
        {"type": "tool_use", "id": "g", "name": "Gate", "input": {}},
    ]
    stepper = threading.Thread(target=lambda: outcome.update(finished=engine.step(blocks)))
    stepper.start()
    try:
        assert gate.entered.wait(WAIT_S)
        with pytest.raises(RuntimeError, match=BUSY):
            helper.step("found it")
    finally:
        gate.release.set()
        stepper.join(WAIT_S)

    assert outcome == {"finished": False}
    assert helper.is_running() and helper.messages == [{"content": "look", "role": "user"}]
    assert helper.step("found it") is True
    results = engine.messages[-1]["content"]
    assert [(r["tool_use_id"], r["content"]) for r in results] == [("h", "found it"), ("g", "passed")]


def test_two_threads_hammering_one_engine_never_corrupt_it():
    engine = _tallwick.Engine(tools=False)
    engine.register_tool(Digest())
    stop = threading.Event()
    refusals = {"stepper": 0, "meddler": 0}
    steps_done = []

    def stepper():
        for turn in range(150):
            blocks = [{"type": "tool_use", "id": f"d{turn}", "name": "Digest", "input": {"text": str(turn)}}]
            try:
                engine.step(blocks)
                steps_done.append(turn)
            except RuntimeError as error:
                assert str(error).startswith("Engine is busy")
                refusals["stepper"] += 1
        stop.set()

    def meddler():
        while not stop.is_set():
            try:
                messages = engine.messages
                assert all(message["role"] in ("assistant", "user") for message in messages)
                engine.add("user", "note")
            except RuntimeError as error:
                assert str(error).startswith("Engine is busy")
                refusals["meddler"] += 1

    threads = [threading.Thread(target=stepper), threading.Thread(target=meddler)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(WAIT_S * 2)

    assert refusals["meddler"] > 0, "the threads never overlapped"
    assert_every_step_answered(engine.messages, steps_done)


def assert_every_step_answered(messages, steps_done):
    """Each completed step left its tool_use message, followed at once by its results."""
    answered = []
    for index, message in enumerate(messages):
        if message["role"] != "assistant":
            continue
        (use,) = message["content"]
        following = messages[index + 1]
        assert following["content"] == [
            {"content": str(sum(map(ord, use["input"]["text"]))), "tool_use_id": use["id"], "type": "tool_result"}
        ]
        answered.append(int(use["id"][1:]))
    assert answered == steps_done
