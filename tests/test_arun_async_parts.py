"""arun awaits async tools, hooks and models on its event loop, while plain ones keep running in
the step's worker thread; cancelling the run cancels what is being awaited."""

import asyncio
import threading
import time

import pytest

import tallwick


def use(id, name, **input):
    return {"type": "tool_use", "id": id, "name": name, "input": input}


def scripted(responses):
    calls = []

    async def model(messages, tools):
        calls.append(messages)
        return responses[len(calls) - 1]

    model.calls = calls
    return model


def test_async_tools_and_hooks_run_on_the_loop_and_plain_ones_in_the_worker_thread():
    engine = tallwick.Engine(tools=False)
    threads = {}

    @engine.tool("fetch", "Fetches a page")
    async def fetch(url: str) -> str:
        threads["async tool"] = threading.get_ident()
        await asyncio.sleep(0.01)
        return f"page of {url}"

    @engine.tool("count", "Counts letters")
    def count(text: str) -> int:
        threads["plain tool"] = threading.get_ident()
        return len(text)

    async def approve(name, tool_input):
        threads["async hook"] = threading.get_ident()
        await asyncio.sleep(0.01)
        return "refused by a person" if name == "count" and tool_input["text"] == "secret" else None

    async def review(name, tool_input, result, is_error):
        return result.upper() if name == "fetch" else None

    engine.before_tool = approve
    engine.after_tool = review
    model = scripted([[use("1", "fetch", url="a.org"), use("2", "count", text="four"),
                       use("3", "count", text="secret")], "done"])

    async def main():
        threads["loop"] = threading.get_ident()
        return await tallwick.arun(engine, model, "go")

    assert asyncio.run(main()) == "done"
    assert [(b["content"], b.get("is_error", False)) for b in engine.messages[2]["content"]] == [
        ("PAGE OF A.ORG", False), ("4", False), ("Permission denied: refused by a person", True)]
    assert threads["async tool"] == threads["async hook"] == threads["loop"]
    assert threads["plain tool"] != threads["loop"]


def test_a_subagent_async_tool_is_awaited_too():
    engine = tallwick.Engine(tools=False)
    helper = tallwick.SubAgent("Looks things up", scripted([[use("h1", "look", word="tallwick")], "found it"]))

    @helper.tool("look", "Looks a word up", read_only=True)
    async def look(word: str) -> str:
        await asyncio.sleep(0)
        return f"{word}: a native agent engine"

    engine.add_subagent("helper", helper)
    answer = asyncio.run(tallwick.arun(engine, scripted([[use("1", "helper", task="look it up")], "ok"]), "go"))
    assert answer == "ok"
    assert helper.messages[2]["content"][0]["content"] == "tallwick: a native agent engine"


def test_async_read_only_tools_of_one_step_all_answer():
    # Read-only calls of one step may run together on threads of their own; async ones are
    # awaited through the step's own thread instead, and still all answer.
    engine = tallwick.Engine(tools=False)

    @engine.tool("slow", "Answers after a while", read_only=True)
    async def slow(n: int) -> str:
        await asyncio.sleep(0.05)
        return f"slow {n}"

    @engine.tool("quick", "Answers at once", read_only=True)
    def quick(n: int) -> str:
        return f"quick {n}"

    calls = [use("1", "slow", n=1), use("2", "quick", n=2), use("3", "slow", n=3), use("4", "quick", n=4)]
    asyncio.run(tallwick.arun(engine, scripted([calls, "done"]), "go"))
    assert [b["content"] for b in engine.messages[2]["content"]] == ["slow 1", "quick 2", "slow 3", "quick 4"]


def test_cancelling_arun_cancels_the_awaited_tool_and_answers_its_call():
    engine = tallwick.Engine(tools=False)
    started, seen = threading.Event(), []

    @engine.tool("wait", "Waits for a reply that never comes")
    async def wait() -> str:
        started.set()
        try:
            await asyncio.sleep(30)
        except asyncio.CancelledError:
            seen.append("cancelled")
            raise
        return "replied"

    async def main():
        run = asyncio.ensure_future(tallwick.arun(engine, scripted([[use("1", "wait")]]), "go"))
        while not started.is_set():
            await asyncio.sleep(0.01)
        begin = time.monotonic()
        run.cancel()
        with pytest.raises(asyncio.CancelledError):
            await run
        return time.monotonic() - begin

    assert asyncio.run(main()) < 5
    assert seen == ["cancelled"]
    assert engine.messages[-1]["content"] == [
        {"type": "tool_result", "tool_use_id": "1", "content": "Error: Cancelled", "is_error": True}]
    # The engine goes on, with async tools awaited as before.
    assert asyncio.run(tallwick.arun(engine, scripted(["fine"]), "again")) == "fine"
