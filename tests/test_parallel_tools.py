"""Read-only tool calls that follow each other in one step run at the same time; everything
a sequential run shows (results, their order, the hooks' calls) stays as it was."""

import subprocess
import sys
import threading

import pytest

import _tallwick as tw
from conftest import tool_use
from local_http import QuietHandler, serving

MEET_SECONDS = 5


def meeting_tools(engine, count, read_only=True):
    """`count` function tools that each wait until all of them run at once: they only all
    succeed when the engine really runs them in parallel."""
    barrier = threading.Barrier(count, timeout=MEET_SECONDS)
    for index in range(count):
        def meet(index=index):
            barrier.wait()
            return f"met {index}"

        engine.register_tool(meet, f"meet{index}", "waits for the others", {"type": "object"}, read_only=read_only)
    return [tool_use(str(index), f"meet{index}", {}) for index in range(count)]


def contents(engine):
    return [(b["tool_use_id"], b["content"], b.get("is_error", False)) for b in engine.messages[-1]["content"]]


def test_read_only_function_tools_run_at_the_same_time(engine):
    engine.step(meeting_tools(engine, 3))
    assert contents(engine) == [(str(i), f"met {i}", False) for i in range(3)]


def test_parallel_tools_false_runs_them_one_by_one():
    engine = tw.Engine(tools=False, parallel_tools=False)
    blocks = meeting_tools(engine, 2)
    engine.step(blocks)
    assert all(is_error and "BrokenBarrierError" in text for _, text, is_error in contents(engine))


def test_tools_not_declared_read_only_run_alone(engine):
    engine.step(meeting_tools(engine, 2, read_only=False))
    assert all(is_error for _, _, is_error in contents(engine))


def test_a_writing_tool_between_read_only_ones_is_a_barrier(engine):
    order = []
    barrier = threading.Barrier(2, timeout=1)

    def look(tag):
        try:
            barrier.wait()
            return "met"
        except threading.BrokenBarrierError:
            barrier.reset()
            order.append(tag)
            return "alone"

    engine.register_tool(look, "look", "d", {"type": "object"}, read_only=True)
    engine.register_tool(lambda: order.append("write") or "written", "write", "d", {"type": "object"})
    engine.step([tool_use("1", "look", {"tag": "a"}), tool_use("2", "write", {}), tool_use("3", "look", {"tag": "b"})])
    assert [c for _, c, _ in contents(engine)] == ["alone", "written", "alone"]
    assert order == ["a", "write", "b"]


def test_toolbase_subclasses_declare_read_only_with_a_class_attribute(engine):
    barrier = threading.Barrier(2, timeout=MEET_SECONDS)

    class Meet(tw.ToolBase):
        read_only = True

        def __init__(self, tool_name):
            super().__init__()
            self.tool_name = tool_name

        def name(self):
            return self.tool_name

        def description(self):
            return "meets"

        def input_schema(self):
            return {"type": "object"}

        def call(self, input_json):
            barrier.wait()
            return "met"

    engine.register_tool(Meet("A"))
    engine.register_tool(Meet("B"))
    engine.step([tool_use("1", "A", {}), tool_use("2", "B", {})])
    assert contents(engine) == [("1", "met", False), ("2", "met", False)]


def test_hooks_are_called_in_block_order_around_the_batch(engine):
    calls = []
    meet0, meet1 = meeting_tools(engine, 2)
    engine.register_tool(lambda: "never", "other", "d", {"type": "object"}, read_only=True)
    engine.after_tool = lambda name, given, result, is_error: calls.append(("after", name)) or None
    engine.before_tool = lambda name, given: calls.append(("before", name)) or (False if name == "other" else None)
    engine.step([meet0, tool_use("x", "other", {}), meet1])
    assert calls == [("before", "meet0"), ("before", "other"), ("before", "meet1"),
                     ("after", "meet0"), ("after", "meet1")]
    assert [c for _, c, _ in contents(engine)] == ["met 0", "Permission denied", "met 1"]


@pytest.mark.parametrize("raised", [SystemExit, KeyboardInterrupt])
def test_an_interrupt_in_a_batch_leaves_step(engine, raised):
    def stop():
        raise raised()

    engine.register_tool(stop, "stop", "d", {"type": "object"}, read_only=True)
    engine.register_tool(lambda: "fine", "fine", "d", {"type": "object"}, read_only=True)
    with pytest.raises(raised):
        engine.step([tool_use("1", "fine", {}), tool_use("2", "stop", {})])
    engine.reset()
    assert engine.step("still usable") is True


class MeetingHandler(QuietHandler):
    """Answers only once four requests are in at the same time."""

    barrier = None

    def do_GET(self):
        try:
            type(self).barrier.wait()
        except threading.BrokenBarrierError:
            self.send_body(b"alone", status=503)
        else:
            self.send_body(f"page {self.path}".encode())


def test_web_fetches_in_one_step_overlap():
    MeetingHandler.barrier = threading.Barrier(4, timeout=MEET_SECONDS)
    with serving(MeetingHandler) as server:
        engine = tw.Engine(web_private=True)
        engine.step([tool_use(str(i), "WebFetch", {"url": server.url(f"/{i}")}) for i in range(4)])
        assert [c for _, c, _ in contents(engine)] == [f"page /{i}" for i in range(4)]


def test_read_only_calls_to_one_mcp_server_each_get_their_own_answer():
    # The published time server marks its tools read-only, so they share a batch;
    # one server still answers one request at a time.
    import sys

    engine = tw.Engine(tools=False)
    engine.add_mcp_server("time", [sys.executable, "-m", "mcp_server_time", "--local-timezone", "UTC"])
    zones = ["UTC", "Asia/Tokyo", "Europe/Paris", "America/New_York"]
    engine.step([tool_use(str(i), "get_current_time", {"timezone": zone}) for i, zone in enumerate(zones)])
    answers = contents(engine)
    assert [ident for ident, _, _ in answers] == ["0", "1", "2", "3"]
    assert all(zone in text and not is_error for (_, text, is_error), zone in zip(answers, zones))


def test_native_read_only_batches_answer_like_a_sequential_run(tmp_path):
    for index in range(6):
        (tmp_path / f"f{index}.txt").write_text(f"line {index}\nneedle {index}\n")
    calls = [tool_use("r", "Read", {"file_path": str(tmp_path / "f1.txt")}),
             tool_use("g", "Grep", {"pattern": "needle", "path": str(tmp_path), "output_mode": "count"}),
             tool_use("b", "Glob", {"pattern": "*.txt", "path": str(tmp_path)}),
             tool_use("m", "Read", {"file_path": str(tmp_path / "missing.txt")}),
             tool_use("w", "Write", {"file_path": str(tmp_path / "new.txt"), "content": "x"}),
             tool_use("g2", "Grep", {"pattern": "needle 5", "path": str(tmp_path)})]
    order = []
    answers = []
    for parallel in (True, False):
        engine = tw.Engine(parallel_tools=parallel)
        engine.before_tool = lambda name, given: order.append(("before", name)) or None
        engine.after_tool = lambda name, given, result, is_error: order.append(("after", name)) or None
        engine.step(calls)
        answers.append(contents(engine))
        (tmp_path / "new.txt").unlink()
    assert answers[0] == answers[1]
    batch = ["Read", "Grep", "Glob", "Read"]
    assert order[:12] == [("before", n) for n in batch] + [("after", n) for n in batch] + [
        ("before", "Write"), ("after", "Write"), ("before", "Grep"), ("after", "Grep")]


def test_native_calls_on_worker_threads_after_a_subinterpreter_existed(tmp_path):
    """Once any subinterpreter has existed, the interpreter's own lock check answers yes on
    every thread; worker threads that never held the lock must still not try to release it.
    A fresh process, so the test does not depend on which tests ran before it."""
    pytest.importorskip("_interpreters")
    (tmp_path / "a.txt").write_text("alpha\n")
    script = (
        "import _interpreters, _tallwick\n"
        "_interpreters.destroy(_interpreters.create())\n"
        "engine = _tallwick.Engine()\n"
        f"path = {str(tmp_path / 'a.txt')!r}\n"
        "blocks = [{'type': 'tool_use', 'id': str(i), 'name': 'Read', 'input': {'file_path': path}}\n"
        "          for i in range(8)]\n"
        "engine.step(blocks)\n"
        "print(sorted({b['content'] for b in engine.messages[-1]['content']}))\n"
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "['1\\talpha\\n']\n"
