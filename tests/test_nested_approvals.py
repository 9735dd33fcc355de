"""A subagent's call that waits for approval pauses the whole run: it is listed and resolved at the
engine, and the subagent goes on when the run resumes, in this process or another."""

import asyncio
import dataclasses
import json
import subprocess
import sys
from pathlib import Path

import pytest

import tallwick
from approval_child import nested_engine
from conftest import tool_use
from test_deferred_calls import drive, scripted as scripted_model
from test_sessions import postgres_database, store, wait_for, wait_until_free  # noqa: F401

CHILD = Path(__file__).with_name("approval_child.py")


def text(value):
    return {"type": "text", "text": value}


def scripted(*responses):
    """A model answering with its responses in turn; each call's messages are kept."""
    return scripted_model(list(responses))


def results_of(messages):
    """{tool_use_id: (content, is_error)} of every tool_result in the messages."""
    return {block["tool_use_id"]: (block["content"], block.get("is_error", False))
            for message in messages if message["role"] == "user" and isinstance(message["content"], list)
            for block in message["content"] if block.get("type") == "tool_result"}


class Team:
    """An engine with the subagent "helper" (and, nested, "helper/inner" when asked), whose tool
    `wipe` records each run. The hook that defers `wipe` is the engine's or the helper's own;
    the engine's after hook marks what it reviews, and every before-hook question is kept."""

    def __init__(self, hook_on="engine", nested=False):
        self.ran, self.asked = [], []
        self.engine = tallwick.Engine(tools=False)
        self.helper = tallwick.SubAgent("Helps", None)
        self.inner = tallwick.SubAgent("Helps the helper", None) if nested else None
        worker = self.inner or self.helper

        @worker.tool("wipe", "Deletes a folder")
        def wipe(path: str) -> str:
            self.ran.append(path)
            return f"wiped {path}"

        @worker.tool("look", "Looks at a folder", read_only=True)
        def look(path: str) -> str:
            return f"{path} holds 3 files"

        if self.inner:
            self.helper.add_subagent("inner", self.inner)
        self.engine.add_subagent("helper", self.helper)
        owner = self.engine if hook_on == "engine" else worker
        owner.before_tool = self.before
        self.engine.after_tool = lambda name, tool_input, result, is_error: result + " (reviewed)"

    def before(self, name, tool_input):
        self.asked.append(name)
        return tallwick.Defer("needs a person") if name == "wipe" else None


WIPE = [text("Wiping."), tool_use("s1", "wipe", {"path": "/x"})]


@pytest.mark.parametrize("driver", ["run", "arun"])
@pytest.mark.parametrize("hook_on", ["engine", "subagent"])
def test_an_approved_call_of_a_subagent_runs_and_its_answer_becomes_the_parents_result(driver, hook_on):
    team = Team(hook_on)
    main = scripted([tool_use("m1", "helper", {"task": "wipe /x"})], "Main: done.")
    helper = scripted(WIPE, "Helper: wiped.")
    models = {"helper": helper}
    events = []
    paused = drive(driver, team.engine, main, "go", subagent_models=models, on_event=events.append)
    assert isinstance(paused, tallwick.Paused)
    assert paused.pending == [
        {"id": "s1", "name": "wipe", "input": {"path": "/x"}, "reason": "needs a person", "agent": "helper"}]
    assert team.engine.pending_calls == paused.pending and team.helper.pending_calls == [
        {"id": "s1", "name": "wipe", "input": {"path": "/x"}, "reason": "needs a person"}]
    assert team.ran == [] and len(main.calls) == 1 and len(helper.calls) == 1
    assert [event.kind for event in events if event.kind.startswith("subagent")] == ["subagent_start"]

    # While it waits, resuming pauses again at once, and nothing may step past it.
    again = drive(driver, team.engine, main, None, resume=True, subagent_models=models)
    assert isinstance(again, tallwick.Paused) and again.pending == paused.pending
    assert len(main.calls) == 1 and len(helper.calls) == 1
    with pytest.raises(tallwick.PendingCalls):
        team.helper.step("too early")
    with pytest.raises(tallwick.PendingCalls):
        team.engine.add("user", "hello?")

    team.engine.resolve("s1")
    # The before hook is not asked again (the engine's saw the delegation too).
    assert team.ran == ["/x"] and team.asked == (["helper", "wipe"] if hook_on == "engine" else ["wipe"])
    assert team.engine.pending_calls == [] and team.engine.pending_state is None

    events.clear()
    assert drive(driver, team.engine, main, None, resume=True, subagent_models=models, on_event=events.append) \
        == "Main: done."
    assert results_of(helper.calls[1])["s1"] == ("wiped /x (reviewed)", False)
    assert results_of(team.engine.messages)["m1"] == ("Helper: wiped. (reviewed)", False)
    assert [(event.kind, event.agent) for event in events if event.kind != "text"] == [
        ("tool_result", "helper"), ("subagent_done", "helper"), ("tool_result", "main"), ("final", "main")]


@pytest.mark.parametrize("answer, told", [
    pytest.param({"approve": False, "reason": "not today"}, ("Permission denied: not today", True), id="denied"),
    pytest.param({"result": "pretend it is gone"}, ("pretend it is gone", False), id="given a result"),
])
def test_a_denied_call_of_a_subagent_is_told_to_the_subagent(answer, told):
    team = Team()
    main = scripted([tool_use("m1", "helper", {"task": "wipe /x"})], "Main: fine.")
    helper = scripted(WIPE, "Helper: could not wipe.")
    assert isinstance(tallwick.run(team.engine, main, "go", subagent_models={"helper": helper}), tallwick.Paused)
    team.engine.resolve("s1", **answer)
    assert tallwick.run(team.engine, main, None, resume=True, subagent_models={"helper": helper}) == "Main: fine."
    assert team.ran == [] and results_of(helper.calls[1])["s1"] == told
    assert results_of(team.engine.messages)["m1"] == ("Helper: could not wipe. (reviewed)", False)


def test_two_levels_down_the_call_is_named_by_its_path_and_both_answers_flow_up():
    team = Team(nested=True)
    main = scripted([tool_use("m1", "helper", {"task": "plan"})], "Main: done.")
    helper = scripted([tool_use("h1", "inner", {"task": "wipe /x"})], "Helper: inner wiped.")
    inner = scripted([tool_use("s1", "wipe", {"path": "/x"}), tool_use("s2", "look", {"path": "/y"})],
                     "Inner: wiped.")
    models = {"helper": helper, "helper/inner": inner}
    events = []
    paused = tallwick.run(team.engine, main, "go", subagent_models=models, on_event=events.append)
    assert [(call["id"], call["agent"]) for call in paused.pending] == [("s1", "helper/inner")]
    assert [call["agent"] for call in team.helper.pending_calls] == ["inner"]
    state = team.engine.pending_state
    assert state["calls"][0]["agent"] == "helper"
    assert state["calls"][0]["pending"]["calls"][0]["agent"] == "inner"

    team.engine.resolve("s1", agent="helper/inner")
    assert tallwick.run(team.engine, main, None, resume=True, subagent_models=models, on_event=events.append) \
        == "Main: done."
    assert team.ran == ["/x"]
    assert results_of(inner.calls[1]) == {"s1": ("wiped /x (reviewed)", False), "s2": ("/y holds 3 files (reviewed)", False)}
    assert results_of(helper.calls[1])["h1"] == ("Inner: wiped. (reviewed)", False)
    assert results_of(team.engine.messages)["m1"] == ("Helper: inner wiped. (reviewed)", False)
    assert [(event.kind, event.agent) for event in events if event.kind.startswith("subagent")] == [
        ("subagent_start", "helper"), ("subagent_start", "helper/inner"),
        ("subagent_done", "helper/inner"), ("subagent_done", "helper")]


def test_an_approved_delegation_inside_a_subagent_starts_the_nested_one_when_the_run_resumes():
    engine = tallwick.Engine(tools=False)
    outer, inner = tallwick.SubAgent("Plans", None), tallwick.SubAgent("Looks", None)
    outer.add_subagent("inner", inner)
    engine.add_subagent("outer", outer)
    outer.before_tool = lambda name, tool_input: tallwick.Defer("costly") if name == "inner" else None
    models = {"outer": scripted([tool_use("o1", "inner", {"task": "look"})], "Outer: seen."),
              "outer/inner": scripted("Inner: looked.")}
    main = scripted([tool_use("m1", "outer", {"task": "plan"})], "Main: done.")
    events = []
    paused = tallwick.run(engine, main, "go", subagent_models=models, on_event=events.append)
    assert [(call["id"], call["agent"], call["reason"]) for call in paused.pending] == [("o1", "outer", "costly")]
    engine.resolve("o1")
    assert inner.is_running() and engine.pending_calls == []
    assert tallwick.run(engine, main, None, resume=True, subagent_models=models, on_event=events.append) \
        == "Main: done."
    assert results_of(outer.messages)["o1"] == ("Inner: looked.", False)
    assert [(event.kind, event.agent) for event in events if event.kind.startswith("subagent")] == [
        ("subagent_start", "outer"), ("subagent_start", "outer/inner"),
        ("subagent_done", "outer/inner"), ("subagent_done", "outer")]


def test_two_subagents_of_one_response_both_pause_and_both_go_on():
    engine = tallwick.Engine(tools=False)
    ran = []
    for name in ("left", "right"):
        agent = tallwick.SubAgent(name, None)
        agent.register_tool(lambda side=name: ran.append(side) or f"{side} wiped", "wipe", "Wipes", {"type": "object"})
        engine.add_subagent(name, agent)
    engine.before_tool = lambda name, tool_input: tallwick.DEFER if name == "wipe" else None
    models = {"left": scripted([tool_use("l1", "wipe", {})], "Left: done."),
              "right": scripted([tool_use("r1", "wipe", {})], "Right: done.")}
    main = scripted([tool_use("m1", "left", {"task": "t"}), tool_use("m2", "right", {"task": "t"})], "Both done.")
    paused = tallwick.run(engine, main, "go", subagent_models=models)
    assert [(call["id"], call["agent"]) for call in paused.pending] == [("l1", "left"), ("r1", "right")]
    engine.resolve("r1")
    engine.resolve("l1", approve=False)
    assert tallwick.run(engine, main, None, resume=True, subagent_models=models) == "Both done."
    assert ran == ["right"]
    assert results_of(engine.messages) == {"m1": ("Left: done.", False), "m2": ("Right: done.", False)}


def test_the_same_id_waiting_in_two_agents_is_resolved_by_naming_the_agent():
    team = Team()
    team.engine.before_tool = lambda name, tool_input: tallwick.DEFER if name in ("wipe", "mail") else None

    @team.engine.tool("mail", "Sends mail")
    def mail(to: str) -> str:
        team.ran.append(f"mail {to}")
        return "sent"

    main = scripted([tool_use("t1", "mail", {"to": "boss"}), tool_use("m1", "helper", {"task": "wipe"})], "ok")
    helper = scripted([tool_use("t1", "wipe", {"path": "/x"})], "wiped")
    paused = tallwick.run(team.engine, main, "go", subagent_models={"helper": helper})
    assert [(call["id"], call.get("agent")) for call in paused.pending] == [("t1", None), ("t1", "helper")]
    with pytest.raises(ValueError, match="more than one agent"):
        team.engine.resolve("t1")
    with pytest.raises(ValueError, match="No pending tool call with id 't1'"):
        team.engine.resolve("t1", agent="elsewhere")
    team.engine.resolve("t1", agent="helper")
    team.engine.resolve("t1", agent="", approve=False)
    assert team.ran == ["/x"]
    assert tallwick.run(team.engine, main, None, resume=True, subagent_models={"helper": helper}) == "ok"
    assert results_of(team.engine.messages) == {"t1": ("Permission denied", True), "m1": ("wiped (reviewed)", False)}


def test_cancel_and_reset_end_a_paused_subagent_run():
    team = Team()
    main = scripted([tool_use("m1", "helper", {"task": "wipe"})], "Main: it was cancelled.")
    tallwick.run(team.engine, main, "go", subagent_models={"helper": scripted(WIPE)})
    team.engine.cancel()
    assert team.engine.pending_calls == [] and not team.helper.is_running()
    assert results_of(team.engine.messages)["m1"][0].startswith("Error: Cancelled")
    assert tallwick.run(team.engine, main, None, resume=True) == "Main: it was cancelled."

    team.engine.reset()
    tallwick.run(team.engine, scripted([tool_use("m2", "helper", {"task": "wipe"})]), "again",
                 subagent_models={"helper": scripted(WIPE)})
    assert [call["agent"] for call in team.engine.pending_calls] == ["helper"]
    team.engine.reset()
    assert team.engine.pending_calls == [] and team.helper.messages == [] and team.ran == []


def test_a_subagents_model_calls_count_against_max_turns_across_the_pause():
    team = Team()
    main = scripted([tool_use("m1", "helper", {"task": "wipe"})])
    helper = scripted(WIPE, [tool_use("s2", "look", {"path": "/x"})], "never asked")
    options = {"subagent_models": {"helper": helper}, "max_turns": 2}
    assert isinstance(tallwick.run(team.engine, main, "go", **options), tallwick.Paused)
    team.engine.resolve("s1")
    with pytest.raises(tallwick.TurnLimitExceeded, match="subagent 'helper' did not finish within 2"):
        tallwick.run(team.engine, main, None, resume=True, **options)
    assert len(helper.calls) == 2


def test_a_resume_that_failed_on_a_model_error_is_retried_with_the_same_engine():
    team = Team()
    main = scripted([tool_use("m1", "helper", {"task": "wipe"})], "Main: done.")
    shown = []

    def flaky(messages, tools):
        shown.append(messages)
        if len(shown) == 2:
            raise ConnectionError("the model is unreachable")
        return WIPE if len(shown) == 1 else "Helper: wiped."

    assert isinstance(tallwick.run(team.engine, main, "go", subagent_models={"helper": flaky}), tallwick.Paused)
    team.engine.resolve("s1")
    with pytest.raises(ConnectionError):
        tallwick.run(team.engine, main, None, resume=True, subagent_models={"helper": flaky})
    assert tallwick.run(team.engine, main, None, resume=True, subagent_models={"helper": flaky}) == "Main: done."
    assert team.ran == ["/x"] and shown[2] == shown[1]


def test_a_typed_answer_given_beside_a_paused_delegation_is_returned_once_the_subagent_answers():
    @dataclasses.dataclass
    class Verdict:
        safe: bool

    team = Team()
    team.engine.after_tool = None
    main = scripted([tool_use("f1", "final_answer", {"safe": True}), tool_use("m1", "helper", {"task": "wipe"})])
    helper = scripted(WIPE, "wiped")
    options = {"subagent_models": {"helper": helper}, "output_type": Verdict}
    assert isinstance(tallwick.run(team.engine, main, "go", **options), tallwick.Paused)
    team.engine.resolve("s1")
    assert tallwick.run(team.engine, main, None, resume=True, **options) == Verdict(safe=True)
    assert len(main.calls) == 1 and team.engine.done


def test_the_pending_state_takes_a_subagents_run_into_a_fresh_engine():
    first = Team(nested=True)
    main = scripted([tool_use("m1", "helper", {"task": "plan"})], "Main: done.")
    models = {"helper": scripted([tool_use("h1", "inner", {"task": "wipe"})], "Helper: ok."),
              "helper/inner": scripted(WIPE)}
    tallwick.run(first.engine, main, "go", subagent_models=models)
    state = json.loads(json.dumps(first.engine.pending_state))

    second = Team(nested=True)
    second.engine.messages = json.loads(json.dumps(first.engine.messages))
    second.engine.restore_pending(state)
    assert second.engine.pending_calls == first.engine.pending_calls
    assert second.inner.messages == first.inner.messages and second.helper.is_running()
    second.engine.resolve("s1")
    assert second.ran == ["/x"] and first.ran == []
    models = {"helper": scripted("Helper: ok."), "helper/inner": scripted("Inner: wiped.")}
    assert tallwick.run(second.engine, scripted("Main: done."), None, resume=True, subagent_models=models) \
        == "Main: done."
    assert results_of(second.helper.messages)["h1"] == ("Inner: wiped. (reviewed)", False)


@pytest.mark.parametrize("change, match", [
    pytest.param(lambda run: run.update(agent="stranger"), "subagent 'stranger' is not one of", id="unknown agent"),
    pytest.param(lambda run: run.pop("messages"), "subagent 'helper' has no 'messages'", id="no messages"),
    pytest.param(lambda run: run["messages"].pop(), "subagent 'helper': the conversation does not end",
                 id="messages cut"),
    pytest.param(lambda run: run["pending"]["calls"][0].update(status="running"), "subagent 'helper': .*cut off",
                 id="running"),
])
def test_a_state_whose_subagent_part_does_not_fit_is_refused(change, match):
    first = Team()
    tallwick.run(first.engine, scripted([tool_use("m1", "helper", {"task": "wipe"})]), "go",
                 subagent_models={"helper": scripted(WIPE)})
    state = json.loads(json.dumps(first.engine.pending_state))
    change(state["calls"][0])
    second = Team()
    second.engine.messages = first.engine.messages
    with pytest.raises(ValueError, match=match):
        second.engine.restore_pending(state)
    assert second.engine.pending_calls == [] and not second.helper.is_running()


def test_a_subagent_outside_an_engines_run_still_cannot_wait():
    lone = tallwick.SubAgent("Alone", None)
    lone.tool("wipe", "Deletes")(lambda: "wiped")
    lone.before_tool = lambda name, tool_input: tallwick.DEFER
    lone.step([tool_use("s1", "wipe", {})])
    assert lone.messages[-1]["content"][0]["content"].startswith("Permission denied: this call needs approval")
    assert lone.pending_calls == []


# ---------------------------------------------------------------- in another process

def test_a_nested_call_paused_in_a_killed_process_is_approved_and_resumed_in_another(store, tmp_path):
    counter = tmp_path / "ran.txt"
    command = f"echo once >> {counter}"
    (tmp_path / "notes.txt").write_text("keep the logs\n")
    child = subprocess.Popen([sys.executable, str(CHILD), "pause-nested", store.kind, store.location, "nested",
                              str(tmp_path), command], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        wait_for(tmp_path / "ready", child)
        child.kill()
        printed = json.loads(child.communicate()[0])
    finally:
        child.kill()
    expected = [{"id": "t1", "name": "Bash", "input": {"command": command}, "reason": "shell commands need a person",
                 "agent": "helper"}]
    assert printed == expected and not counter.exists()

    engine = nested_engine()
    main, helper = scripted("Main: tidy."), scripted("Helper: tidied.")
    models = {"helper": helper}
    session, paused = wait_until_free(store, "nested", lambda session: (session, tallwick.run(
        engine, main, None, resume=True, session=session, subagent_models=models)))
    assert paused.pending == expected and main.calls == [] and helper.calls == []

    engine.resolve("t1")
    assert counter.read_text() == "once\n"
    assert tallwick.run(engine, main, None, resume=True, session=session, subagent_models=models) == "Main: tidy."
    results = results_of(helper.calls[0])
    assert results["t1"][1] is False and "keep the logs" in results["t2"][0]
    assert results_of(engine.messages)["m1"] == ("Helper: tidied.", False)
    assert counter.read_text() == "once\n"
    reader = store.open("nested")
    assert reader.stored_messages() == engine.messages and reader.stored_pending() is None


def test_a_nested_call_cut_off_while_it_ran_loads_as_interrupted(store, tmp_path):
    engine = nested_engine()
    main = scripted([tool_use("m1", "helper", {"task": "tidy"})])
    helper = scripted([tool_use("t1", "Bash", {"command": "true"})])
    assert isinstance(tallwick.run(engine, main, "go", session=store.open("cut"), subagent_models={"helper": helper}),
                      tallwick.Paused)
    # What the store holds once the approved call is recorded as running and its process stops.
    state = engine.pending_state
    state["calls"][0]["pending"]["calls"][0]["status"] = "running"
    with store.open("cut") as writer:
        writer.save_state([], state, appended=True, expected_version=writer.stored_state().version)

    fresh = nested_engine()
    later = scripted("Main: it may have run.")
    _, answer = wait_until_free(store, "cut", lambda session: (session, tallwick.run(
        fresh, later, None, resume=True, session=session)))
    assert answer == "Main: it may have run."
    assert "interrupted" in results_of(fresh.messages)["m1"][0] and fresh.pending_calls == []
