"""The step loop: normalisation, final answers, dispatch, results, and its errors."""

import threading

import pytest

import _tallwick
from conftest import last_results, tool_use


class Recorder(_tallwick.ToolBase):
    """A Python tool that records its inputs and answers with a fixed text or raises."""

    def __init__(self, name="Rec", answer="ok", error=None):
        super().__init__()
        self._name, self.answer, self.error, self.inputs = name, answer, error, []

    def name(self):
        return self._name

    def description(self):
        return "records"

    def call(self, input):
        self.inputs.append(input)
        if self.error is not None:
            raise self.error
        return self.answer


@pytest.mark.parametrize(
    "content, blocks, answer",
    [
        ("hello", [{"text": "hello", "type": "text"}], "hello"),
        ({"type": "text", "text": "one"}, [{"text": "one", "type": "text"}], "one"),
        ([], [], None),
        (None, [{"text": "", "type": "text"}], ""),
        (7, [{"text": "", "type": "text"}], ""),
        ([{"type": "text", "text": "a"}, "loose string", {"type": "text", "text": "b"}],
         [{"text": "a", "type": "text"}, "loose string", {"text": "b", "type": "text"}], "b"),
        (["tool_use"], ["tool_use"], None),
        ([{"type": "image"}], [{"type": "image"}], None),
    ],
)
def test_final_responses(engine, content, blocks, answer):
    assert engine.step(content) is True
    assert engine.messages == [{"role": "assistant", "content": blocks}]
    assert engine.done and engine.last_answer == answer and engine.turn_count == 0


def test_step_after_done_raises_until_reset(engine):
    engine.step("bye")
    with pytest.raises(ValueError, match=r"^Cannot call step\(\) after engine is done\. Call reset\(\) to start a new conversation\.$"):
        engine.step("again")
    assert len(engine.messages) == 1
    engine.reset()
    assert engine.step("again") is True


def test_tool_round_trip_appends_one_result_message(engine):
    first, second = Recorder("A", "from A"), Recorder("B", "from B")
    engine.register_tool(first)
    engine.register_tool(second)
    response = [{"type": "text", "text": "thinking"}, tool_use("1", "B", {"x": 1}), tool_use("2", "A")]
    assert engine.step(response) is False
    assert len(engine.messages) == 2 and engine.turn_count == 1 and not engine.done
    assert engine.messages[1] == {
        "role": "user",
        "content": [
            {"content": "from B", "tool_use_id": "1", "type": "tool_result"},
            {"content": "from A", "tool_use_id": "2", "type": "tool_result"},
        ],
    }
    assert second.inputs == [{"x": 1}] and first.inputs == [{}]
    assert engine.step([{"type": "text", "text": "x"}, {"type": "text", "text": "final"}]) is True
    assert engine.last_answer == "final"


def test_unknown_tool_is_an_error_result(engine):
    engine.step([tool_use("1", "Missing")])
    assert last_results(engine)["1"] == {
        "content": "Error: Unknown tool: Missing", "is_error": True, "tool_use_id": "1", "type": "tool_result"}


@pytest.mark.parametrize(
    "error, prefix",
    [(ValueError("bad"), "Error (contrib): ValueError: bad"), (RuntimeError("x"), "Error (contrib): RuntimeError: x")],
)
def test_tool_exceptions_become_error_results(engine, error, prefix):
    engine.register_tool(Recorder(error=error))
    assert engine.step([tool_use("1", "Rec")]) is False
    result = last_results(engine)["1"]
    assert result["content"].startswith(prefix) and result["is_error"] is True


def test_error_text_returned_by_a_tool_is_not_flagged(engine):
    engine.register_tool(Recorder(answer="Error: something the tool foresaw"))
    engine.step([tool_use("1", "Rec")])
    assert "is_error" not in last_results(engine)["1"]


def test_duplicate_ids_raise_after_appending(engine):
    recorder = Recorder()
    engine.register_tool(recorder)
    with pytest.raises(ValueError, match="^Duplicate tool_use id in single step: same$"):
        engine.step([tool_use("same", "Rec"), tool_use("same", "Rec")])
    assert len(engine.messages) == 1 and recorder.inputs == [] and engine.turn_count == 0


@pytest.mark.parametrize("limit", [0, -1])
def test_no_turn_limit(limit):
    engine = _tallwick.Engine(tools=False, max_turns=limit)
    for i in range(5):
        engine.step([tool_use(str(i), "Nope")])
    assert engine.turn_count == 5


def test_turn_limit(engine):
    engine = _tallwick.Engine(tools=False, max_turns=1)
    recorder = Recorder()
    engine.register_tool(recorder)
    engine.step([tool_use("1", "Rec")])
    with pytest.raises(ValueError, match=r"^Max turns \(1\) exceeded\.$"):
        engine.step([tool_use("2", "Rec")])
    assert engine.turn_count == 2 and len(recorder.inputs) == 1
    assert engine.messages[-1]["role"] == "assistant"


@pytest.mark.parametrize(
    "response, message",
    [
        ([{"type": 5}], "type must be string, but is number"),
        ([{"type": "tool_use", "id": 1, "name": "x"}], "type must be string, but is number"),
        ([{"type": "tool_use", "id": "1", "name": None}], "type must be string, but is null"),
        ([{"type": "text"}], "type must be string, but is null"),
        ([{"type": "text", "text": ["no"]}], "type must be string, but is array"),
    ],
)
def test_wrong_types_raise_runtime_error(engine, response, message):
    with pytest.raises(RuntimeError, match=message):
        engine.step(response)
    assert engine.messages[0]["role"] == "assistant"


@pytest.mark.parametrize("block", [{"type": "tool_use", "name": "x"}, {"type": "tool_use", "id": "1"}])
def test_tool_use_without_id_or_name_is_value_error(engine, block):
    with pytest.raises(ValueError, match="tool_use block has no"):
        engine.step([block])


def test_unconvertible_content_leaves_engine_unchanged(engine):
    with pytest.raises(RuntimeError):
        engine.step([{1: "x"}])
    assert engine.messages == []


def test_function_tool_is_shadowed_by_builtin_and_toolbase():
    engine = _tallwick.Engine(tools=False)
    engine.register_tool(lambda: "function", "Rec", "d", {"type": "object"})
    engine.register_tool(Recorder(answer="toolbase"))
    engine.step([tool_use("1", "Rec")])
    assert last_results(engine)["1"]["content"] == "toolbase"


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
def test_interrupts_leave_step_and_engine_stays_usable(engine, error):
    engine.register_tool(Recorder(error=error()))
    with pytest.raises(error):
        engine.step([tool_use("1", "Rec")])
    assert engine.messages[-1]["role"] == "assistant"
    engine.reset()
    assert engine.step("fine") is True


def test_reentrant_call_from_a_tool_is_refused(engine):
    seen = []

    class Reenters(Recorder):
        def call(self, input):
            for attempt in (lambda: engine.messages, lambda: engine.add("user", "x"), lambda: engine.step("x")):
                try:
                    attempt()
                except RuntimeError as error:
                    seen.append(str(error))
            return "done"

    engine.register_tool(Reenters())
    engine.step([tool_use("1", "Rec")])
    assert len(seen) == 3 and all(text.startswith("Engine is busy") for text in seen)
    assert [m["role"] for m in engine.messages] == ["assistant", "user"]
    assert last_results(engine)["1"]["content"] == "done"


def test_call_from_another_thread_during_step_is_refused(engine):
    entered, release = threading.Event(), threading.Event()
    errors = []

    class Blocks(Recorder):
        def call(self, input):
            entered.set()
            release.wait(10)
            return "done"

    def other_thread():
        entered.wait(10)
        try:
            engine.add("user", "sneaky")
        except RuntimeError as error:
            errors.append(error)
        finally:
            release.set()

    engine.register_tool(Blocks())
    thread = threading.Thread(target=other_thread)
    thread.start()
    engine.step([tool_use("1", "Rec")])
    thread.join()
    assert len(errors) == 1 and len(engine.messages) == 2
