"""Deferred tool calls: a before_tool hook defers, the step ends with calls pending, resolve answers them,
and run/arun pause and resume."""

import asyncio
import json

import pytest

import tallwick
from conftest import tool_use


def text(value):
    return {"type": "text", "text": value}


class Desk:
    """An engine whose tools record every run, with a hook that defers the tools named in `deferred`
    and an after-hook that marks the results it reviews."""

    def __init__(self, deferred=("wipe", "mail"), reason=None):
        self.engine = tallwick.Engine(tools=False)
        self.ran = []
        self.asked = []
        self.reviewed = []

        @self.engine.tool("wipe", "Deletes a folder")
        def wipe(path: str) -> str:
            self.ran.append(("wipe", path))
            return f"wiped {path}"

        @self.engine.tool("mail", "Sends mail")
        def mail(to: str) -> str:
            self.ran.append(("mail", to))
            return f"mailed {to}"

        @self.engine.tool("look", "Looks at a folder", read_only=True)
        def look(path: str) -> str:
            self.ran.append(("look", path))
            return f"{path} holds 3 files"

        def before(name, tool_input):
            self.asked.append(name)
            if name not in deferred:
                return None
            return tallwick.Defer(reason) if reason else tallwick.DEFER

        def after(name, tool_input, result, is_error):
            self.reviewed.append((name, tool_input))
            return result + " (reviewed)"

        self.engine.before_tool = before
        self.engine.after_tool = after


def results(engine):
    """(tool_use_id, content, is_error) of each block of the last message, which must hold results."""
    message = engine.messages[-1]
    assert message["role"] == "user"
    return [(block["tool_use_id"], block["content"], block.get("is_error", False)) for block in message["content"]]


MIXED = [text("on it"), tool_use("1", "look", {"path": "/tmp/a"}), tool_use("2", "wipe", {"path": "/tmp/a"}),
         tool_use("3", "look", {"path": "/tmp/b"}), tool_use("4", "mail", {"to": "boss"})]


# ---------------------------------------------------------------- the engine

def test_deferred_calls_wait_while_the_others_run_and_join_them_in_block_order():
    desk = Desk(reason="needs a person")
    engine = desk.engine
    engine.add("user", "tidy up")
    assert engine.step(MIXED) is False
    # The read-only calls around the deferred one ran; nothing was appended yet.
    assert desk.ran == [("look", "/tmp/a"), ("look", "/tmp/b")]
    assert engine.messages[-1]["role"] == "assistant"
    assert engine.pending_calls == [
        {"id": "2", "name": "wipe", "input": {"path": "/tmp/a"}, "reason": "needs a person"},
        {"id": "4", "name": "mail", "input": {"to": "boss"}, "reason": "needs a person"}]

    before = engine.messages
    with pytest.raises(tallwick.PendingCalls, match="'2', '4'"):
        engine.step("more")
    with pytest.raises(tallwick.PendingCalls):
        engine.add("user", "hello?")
    with pytest.raises(tallwick.PendingCalls):
        engine.maybe_compact(lambda messages: "summary", threshold=0)
    with pytest.raises(tallwick.PendingCalls):
        engine.messages = before[:1]
    assert engine.messages == before

    assert desk.asked == ["look", "wipe", "look", "mail"]
    engine.resolve("4", approve=False, reason="not today")
    assert engine.messages == before and [call["id"] for call in engine.pending_calls] == ["2"]
    engine.resolve("2", input={"path": "/tmp/a/cache"})
    # Approval is the before hook's answer: it is not asked again; the after hook reviews the result.
    assert desk.asked == ["look", "wipe", "look", "mail"]
    assert desk.ran[-1] == ("wipe", "/tmp/a/cache")
    assert desk.reviewed[-1] == ("wipe", {"path": "/tmp/a/cache"})
    assert engine.pending_calls == [] and engine.pending_state is None
    assert results(engine) == [
        ("1", "/tmp/a holds 3 files (reviewed)", False),
        ("2", "wiped /tmp/a/cache (reviewed)", False),
        ("3", "/tmp/b holds 3 files (reviewed)", False),
        ("4", "Permission denied: not today", True)]
    assert engine.step("all tidy") is True and engine.last_answer == "all tidy"


@pytest.mark.parametrize("answer, content, is_error, ran, reviewed", [
    pytest.param({}, "wiped /x (reviewed)", False, [("wipe", "/x")], True, id="approved"),
    pytest.param({"input": {"path": "/y"}}, "wiped /y (reviewed)", False, [("wipe", "/y")], True, id="approved, new input"),
    pytest.param({"approve": False}, "Permission denied", True, [], False, id="denied"),
    pytest.param({"approve": False, "reason": "too risky"}, "Permission denied: too risky", True, [], False,
                 id="denied with a reason"),
    pytest.param({"result": "pretend it is gone"}, "pretend it is gone", False, [], False, id="given a result"),
])
def test_each_kind_of_answer(answer, content, is_error, ran, reviewed):
    desk = Desk()
    desk.engine.step([tool_use("w", "wipe", {"path": "/x"})])
    desk.engine.resolve("w", **answer)
    assert results(desk.engine) == [("w", content, is_error)]
    assert desk.ran == ran and bool(desk.reviewed) is reviewed


@pytest.mark.parametrize("tool_use_id, answer, match", [
    ("nope", {}, r"No pending tool call with id 'nope' \(pending: 'w'\)"),
    ("w", {"approve": False, "result": "x"}, "not both"),
    ("w", {"approve": False, "input": {"path": "/"}}, "input= goes only with an approved call"),
    ("w", {"result": "x", "input": {"path": "/"}}, "input= goes only with an approved call"),
    ("w", {"reason": "why"}, "reason= goes only with a denied call"),
])
def test_answers_that_cannot_hold_are_refused_and_change_nothing(tool_use_id, answer, match):
    desk = Desk()
    desk.engine.step([tool_use("w", "wipe", {"path": "/x"})])
    with pytest.raises(ValueError, match=match):
        desk.engine.resolve(tool_use_id, **answer)
    assert [call["id"] for call in desk.engine.pending_calls] == ["w"] and desk.ran == []
    with pytest.raises(TypeError):
        desk.engine.resolve("w", input="rm -rf /")


def test_a_resolved_call_cannot_be_answered_again_and_nothing_runs_twice():
    desk = Desk()
    desk.engine.step([tool_use("w", "wipe", {"path": "/x"}), tool_use("m", "mail", {"to": "a"})])
    desk.engine.resolve("w")
    with pytest.raises(ValueError, match=r"No pending tool call with id 'w' \(pending: 'm'\)"):
        desk.engine.resolve("w")
    desk.engine.resolve("m")
    with pytest.raises(ValueError, match="none is pending"):
        desk.engine.resolve("m")
    assert desk.ran == [("wipe", "/x"), ("mail", "a")]


def test_the_pending_state_round_trips_through_json_into_a_fresh_engine():
    first = Desk(reason="check")
    first.engine.add("user", "tidy up")
    first.engine.step(MIXED)
    first.engine.resolve("4", result="mail queued")
    state = json.loads(json.dumps(first.engine.pending_state))
    assert [(call["id"], call["status"]) for call in state["calls"]] == [
        ("1", "done"), ("2", "pending"), ("3", "done"), ("4", "done")]

    second = Desk(reason="check")
    second.engine.messages = json.loads(json.dumps(first.engine.messages))
    second.engine.restore_pending(state)
    assert second.engine.pending_calls == first.engine.pending_calls
    for desk in (first, second):
        desk.engine.resolve("2")
    assert results(second.engine) == results(first.engine)
    # The calls that ran in the first process never run in the second.
    assert second.ran == [("wipe", "/tmp/a")]


@pytest.mark.parametrize("change, match", [
    pytest.param(lambda state, messages: messages.append({"role": "user", "content": "later"}), "does not end with the assistant message",
                 id="conversation went on"),
    pytest.param(lambda state, messages: state["calls"].pop(0), "not the tool_use blocks", id="a call missing"),
    pytest.param(lambda state, messages: state.update(format=9), "unknown format", id="another format"),
    pytest.param(lambda state, messages: state["calls"][1].update(status="running"), "cut off", id="running"),
    pytest.param(lambda state, messages: state["calls"][1].update(input="rm"), "'input' is not an object",
                 id="input not an object"),
])
def test_a_state_that_does_not_fit_the_conversation_is_refused(change, match):
    first = Desk()
    first.engine.step([tool_use("1", "look", {"path": "/"}), tool_use("2", "wipe", {"path": "/"})])
    state, messages = first.engine.pending_state, first.engine.messages
    change(state, messages)
    second = Desk()
    second.engine.messages = messages
    with pytest.raises(ValueError, match=match):
        second.engine.restore_pending(state)
    assert second.engine.pending_calls == []


def test_reset_forgets_pending_calls():
    desk = Desk()
    desk.engine.step([tool_use("w", "wipe", {"path": "/x"})])
    desk.engine.reset()
    assert desk.engine.pending_calls == [] and desk.engine.messages == []
    assert desk.engine.step("fine") is True


def test_a_subagents_deferred_call_waits_at_the_engine_and_runs_in_the_subagent_once_approved():
    helper = tallwick.SubAgent("Helps", lambda messages, tools: "unused")
    ran = []

    @helper.tool("wipe", "Deletes")
    def wipe() -> str:
        ran.append(1)
        return "wiped"

    helper.before_tool = lambda name, tool_input: tallwick.DEFER
    engine = tallwick.Engine(tools=False)
    engine.add_subagent("helper", helper)
    engine.step([tool_use("h", "helper", {"task": "wipe it"})])
    helper.step([tool_use("s1", "wipe", {})])
    assert ran == [] and engine.pending_calls == [
        {"id": "s1", "name": "wipe", "input": {}, "reason": None, "agent": "helper"}]
    engine.resolve("s1")
    assert ran == [1] and helper.messages[-1]["content"] == [
        {"type": "tool_result", "tool_use_id": "s1", "content": "wiped"}]
    assert engine.pending_calls == [] and helper.is_running()


def test_cancelled_step_answers_deferred_calls_too():
    desk = Desk()
    desk.engine.after_tool = None

    @desk.engine.tool("stop", "Cancels its own step")
    def stop() -> str:
        desk.engine.cancel()
        return "stopping"

    desk.engine.step([tool_use("w", "wipe", {"path": "/x"}), tool_use("s", "stop", {})])
    assert desk.engine.pending_calls == []
    assert results(desk.engine) == [("w", "Error: Cancelled", True), ("s", "Error: Cancelled", True)]


# ---------------------------------------------------------------- run and arun

def scripted(responses):
    calls = []

    def model(messages, tools):
        calls.append(messages)
        if len(calls) > len(responses):
            raise AssertionError("the model was called once too often")
        return responses[len(calls) - 1]

    model.calls = calls
    return model


def drive(driver, engine, model, prompt, **options):
    if driver == "run":
        return tallwick.run(engine, model, prompt, **options)
    return asyncio.run(tallwick.arun(engine, model, prompt, **options))


@pytest.mark.parametrize("driver", ["run", "arun"])
def test_a_run_pauses_on_deferred_calls_and_resumes_once_they_are_resolved(driver):
    desk = Desk()
    model = scripted([MIXED, "done"])
    events, usage = [], tallwick.Usage()
    paused = drive(driver, desk.engine, model, "tidy up", on_event=events.append, usage=usage)
    assert isinstance(paused, tallwick.Paused) and paused.usage is usage
    assert [call["id"] for call in paused.pending] == ["2", "4"] and len(model.calls) == 1
    assert [event.kind for event in events] == ["user", "text", "tool_call", "tool_call", "tool_call", "tool_call"]

    # While calls wait, resuming pauses again at once, without asking the model.
    again = drive(driver, desk.engine, model, None, resume=True)
    assert isinstance(again, tallwick.Paused) and again.pending == paused.pending and len(model.calls) == 1
    with pytest.raises(tallwick.PendingCalls):
        drive(driver, desk.engine, model, "are you there?")

    desk.engine.resolve("2")
    desk.engine.resolve("4", approve=False)
    events.clear()
    assert drive(driver, desk.engine, model, None, resume=True, on_event=events.append) == "done"
    assert [block["tool_use_id"] for block in model.calls[1][-1]["content"]] == ["1", "2", "3", "4"]
    assert [(event.kind, getattr(event, "id", None)) for event in events] == [
        ("tool_result", "1"), ("tool_result", "2"), ("tool_result", "3"), ("tool_result", "4"), ("text", None),
        ("final", None)]


def test_a_paused_run_without_a_usage_gets_one_of_its_own():
    paused = tallwick.run(Desk().engine, scripted([[tool_use("w", "wipe", {"path": "/"})]]), "go")
    assert isinstance(paused, tallwick.Paused) and paused.usage.total.model_calls == 0


@pytest.mark.parametrize("prompt, messages, match", [
    ("more", [{"role": "user", "content": "hi"}], "give no prompt"),
    (None, [], "no conversation to go on with"),
])
def test_resume_needs_a_conversation_and_no_prompt(prompt, messages, match):
    engine = tallwick.Engine(tools=False)
    engine.messages = messages
    with pytest.raises(ValueError, match=match):
        tallwick.run(engine, scripted([]), prompt, resume=True)


def test_defer_takes_a_text_reason_only():
    assert tallwick.DEFER == tallwick.Defer() and tallwick.Defer("why").reason == "why"
    with pytest.raises(TypeError):
        tallwick.Defer(42)


def test_an_approved_delegation_runs_its_subagent_when_the_run_resumes():
    helper = tallwick.SubAgent("Checks", scripted(["looks fine"]))
    engine = tallwick.Engine(tools=False)
    engine.add_subagent("helper", helper)
    engine.before_tool = lambda name, tool_input: tallwick.Defer("delegations cost money") if name == "helper" else None
    model = scripted([[tool_use("h", "helper", {"task": "check it"})], "checked"])
    paused = tallwick.run(engine, model, "go")
    assert paused.pending[0]["reason"] == "delegations cost money"

    engine.resolve("h")
    assert engine.active_subagents() == [helper]
    events = []
    assert tallwick.run(engine, model, None, resume=True, on_event=events.append) == "checked"
    assert [event.kind for event in events][:3] == ["subagent_start", "text", "subagent_done"]
    assert model.calls[1][-1]["content"] == [{"type": "tool_result", "tool_use_id": "h", "content": "looks fine"}]


# ---------------------------------------------------------------- types

TYPED_APPROVAL = '''
from typing import Any

import tallwick


def gate(name: str, tool_input: dict[str, Any]) -> tallwick.Defer | None:
    return tallwick.DEFER if name == "Bash" else None


engine = tallwick.Engine()
engine.before_tool = gate
engine.before_tool = lambda name, tool_input: 42  # error: Incompatible return value type
outcome = tallwick.run(engine, lambda messages, tools: "hi", "go")
if isinstance(outcome, tallwick.Paused):
    for call in outcome.pending:
        engine.resolve(call["id"], approve=False, reason=str(call["reason"]))
    total: int = outcome.usage.total.input_tokens
engine.resolve("t1", approve="yes")  # error: Argument "approve" to "resolve" of "Engine" has incompatible type
state: dict[str, Any] | None = engine.pending_state
tallwick.Defer(reason=3)  # error: Argument "reason" to "Defer" has incompatible type "int"
'''


def test_mypy_knows_the_approval_types(tmp_path):
    pytest.importorskip("mypy")
    import subprocess
    import sys

    program = tmp_path / "approval.py"
    program.write_text(TYPED_APPROVAL)
    out = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--no-error-summary", str(program)],
                         capture_output=True, text=True, cwd=tmp_path, timeout=600)
    expected = {number: line.split("# error: ")[1]
                for number, line in enumerate(TYPED_APPROVAL.splitlines(), start=1) if "# error: " in line}
    reported = {int(line.split(":")[1]): line.partition(": error: ")[2]
                for line in out.stdout.splitlines() if ": error: " in line}
    assert sorted(reported) == sorted(expected), out.stdout + out.stderr
    for number, text in expected.items():
        assert text in reported[number], (number, reported[number])
