"""Engine.cancel and SubAgent.cancel: a running step stops from another thread, its results
read "Error: Cancelled", the conversation stays valid and the engine usable."""

import os
import threading
import time

import pytest

import _tallwick as tw
from conftest import tool_use
from local_http import QuietHandler, serving

CANCELLED = {"content": "Error: Cancelled", "is_error": True}


def results(engine):
    return [{k: b.get(k) for k in ("content", "is_error")} for b in engine.messages[-1]["content"]]


def cancel_when(engine_or_agent, ready, delay=0.3):
    """Cancels from another thread once `ready()` holds (or after a few seconds)."""

    def later():
        deadline = time.monotonic() + 10
        while not ready() and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(delay)
        engine_or_agent.cancel()

    thread = threading.Thread(target=later)
    thread.start()
    return thread


def children_of_this_process():
    own = str(os.getpid())
    found = set()
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    if stat.read().rsplit(")", 1)[1].split()[1] == own:
                        found.add(entry)
            except OSError:
                pass
    return found


@pytest.fixture(autouse=True)
def children_before():
    """The children this process had before the test (servers other tests keep running)."""
    global _children_before
    _children_before = children_of_this_process()
    yield


_children_before: set = set()


def child_processes():
    """The children this process started during the test and still has."""
    return sorted(children_of_this_process() - _children_before)


def test_cancel_stops_a_sleeping_bash_and_every_later_block(tmp_path):
    engine = tw.Engine()
    marker = tmp_path / "later-ran"
    started = tmp_path / "started"
    thread = cancel_when(engine, started.exists)
    begin = time.monotonic()
    done = engine.step([
        tool_use("1", "Bash", {"command": f"touch {started}; sleep 30"}),
        tool_use("2", "Write", {"file_path": str(marker), "content": "x"}),
    ])
    elapsed = time.monotonic() - begin
    thread.join()
    assert done is False and elapsed < 10
    assert results(engine) == [CANCELLED, CANCELLED]
    assert not marker.exists() and child_processes() == []
    # The engine goes on as usual, and a late cancel does not reach the next step.
    engine.cancel()
    engine.step([tool_use("3", "Bash", {"command": "echo again"})])
    assert results(engine) == [{"content": "again\n", "is_error": None}]


def test_cancel_stops_grep_over_a_large_tree(tmp_path):
    for d in range(40):
        folder = tmp_path / f"d{d}"
        folder.mkdir()
        for f in range(100):
            (folder / f"f{f}.txt").write_text("needle in a haystack\n" * 200)
    engine = tw.Engine()
    # The walk takes milliseconds, too short to aim a cancel from another
    # thread at reliably; the hook cancels once the call is admitted, so the
    # search starts with the cancel already requested.
    engine.before_tool = lambda name, given: engine.cancel()
    engine.step([tool_use("1", "Grep", {"pattern": "needle", "path": str(tmp_path), "output_mode": "count"})])
    assert results(engine) == [CANCELLED]


class SilentHandler(QuietHandler):
    """Takes the request, then says nothing until the test lets it answer."""

    arrived = threading.Event()
    release = threading.Event()

    def do_GET(self):
        type(self).arrived.set()
        type(self).release.wait(60)
        self.send_body(b"too late")


@pytest.fixture
def silent_server():
    SilentHandler.arrived = threading.Event()
    SilentHandler.release = threading.Event()
    with serving(SilentHandler) as server:
        yield server.url()
        SilentHandler.release.set()


@pytest.mark.parametrize("parallel", [False, True], ids=["alone", "in-a-batch"])
def test_cancel_abandons_a_web_fetch_the_server_never_answers(silent_server, parallel):
    engine = tw.Engine(web_private=True)
    blocks = [tool_use("1", "WebFetch", {"url": f"{silent_server}/slow"})]
    if parallel:
        blocks.append(tool_use("2", "Read", {"file_path": os.devnull}))
    thread = cancel_when(engine, SilentHandler.arrived.is_set, delay=0.1)
    begin = time.monotonic()
    engine.step(blocks)
    elapsed = time.monotonic() - begin
    thread.join()
    # Back long before the fetch's own 30-second time-out could end the wait.
    assert elapsed < 15
    assert results(engine) == [CANCELLED] * len(blocks)
    engine.step([tool_use("3", "Bash", {"command": "echo again"})])
    assert results(engine) == [{"content": "again\n", "is_error": None}]


def test_cancel_between_steps_is_a_no_op(engine):
    engine.register_tool(lambda: "ran", "t", "d")
    engine.cancel()
    engine.step([tool_use("1", "t", {})])
    assert results(engine) == [{"content": "ran", "is_error": None}]


def test_cancel_from_a_python_tool_stops_the_rest_of_the_step(engine):
    ran = []
    engine.register_tool(lambda: engine.cancel() or ran.append("first") or "done", "first", "d")
    engine.register_tool(lambda: ran.append("second") or "done", "second", "d")
    assert engine.step([tool_use("1", "first", {}), tool_use("2", "second", {})]) is False
    assert ran == ["first"] and results(engine) == [CANCELLED, CANCELLED]


class TestSubagents:
    @pytest.fixture
    def family(self):
        engine = tw.Engine()
        sub = tw.SubAgent("helper", lambda messages, tools: "unused")
        engine.add_subagent("helper", sub)
        return engine, sub

    def test_a_cancelled_engine_step_abandons_the_subagents_it_started(self, family):
        engine, sub = family
        engine.register_tool(lambda: engine.cancel() or "x", "stop", "d")
        engine.step([tool_use("1", "helper", {"task": "t"}), tool_use("2", "stop", {})])
        assert results(engine) == [CANCELLED, CANCELLED] and not sub.is_running()

    def test_engine_cancel_between_steps_ends_delegated_runs(self, family):
        engine, sub = family
        engine.step([tool_use("1", "helper", {"task": "t"})])
        assert sub.is_running() and engine.messages[-1]["role"] == "assistant"
        engine.cancel()
        assert not sub.is_running() and results(engine) == [CANCELLED]

    def test_cancel_during_a_subagent_step_ends_its_run(self, family, tmp_path):
        engine, sub = family
        sub.register_tool(lambda: "never", "idle", "d")
        engine.step([tool_use("1", "helper", {"task": "t"})])
        started = tmp_path / "started"

        @sub.tool("slow", "sleeps")
        def slow() -> str:
            started.touch()
            time.sleep(0.5)
            return "slept"

        thread = cancel_when(engine, started.exists, delay=0.0)
        assert sub.step([tool_use("s1", "slow", {}), tool_use("s2", "idle", {})]) is True
        thread.join()
        assert [b["content"] for b in sub.messages[-1]["content"]] == ["Error: Cancelled"] * 2
        assert not sub.is_running() and results(engine) == [CANCELLED]
