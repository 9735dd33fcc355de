"""The installed type stubs agree with the built module, and type checkers use them."""

import pathlib
import subprocess
import sys

import pytest

pytest.importorskip("mypy")

ALLOWLIST = pathlib.Path(__file__).parent.parent / "stubs" / "stubtest_allowlist.txt"


def test_stubtest_finds_no_differences(tmp_path):
    out = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "_tallwick", "--allowlist", str(ALLOWLIST)],
        capture_output=True, text=True, cwd=tmp_path, timeout=600,
    )
    assert out.returncode == 0, out.stdout + out.stderr


def test_mypy_sees_the_types(tmp_path):
    program = tmp_path / "uses_tallwick.py"
    program.write_text(
        "import tallwick\n"
        "engine = tallwick.Engine()\n"
        "done: bool = engine.step('hi')\n"
        "answer: int = engine.last_answer\n"
    )
    out = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", str(program)],
                         capture_output=True, text=True, cwd=tmp_path, timeout=600)
    assert 'Incompatible types in assignment (expression has type "str | None", variable has type "int")' in out.stdout
    assert "error" not in out.stdout.replace("error: Incompatible types", "").split("Found")[0]


# A small typed program: events told apart with `match` and by their Literal kind, hooks,
# adapters and models. Each line ending in "# error: <text>" must get that error; no other may.
TYPED_PROGRAM = '''
import asyncio
from typing import Any, assert_never

import anthropic
import openai

import tallwick
from tallwick.anthropic import async_model, model
from tallwick.openai import model as openai_model


def show(event: tallwick.AnyEvent) -> str:
    match event:
        case tallwick.TextDeltaEvent(text=text) | tallwick.TextEvent(text=text):
            return text
        case tallwick.ToolOutputEvent(id=call_id, text=text):
            return f"{call_id} {text}"
        case tallwick.ToolCallEvent(name=name, input=tool_input):
            return f"{name} {tool_input}"
        case tallwick.ToolResultEvent(content=content, is_error=failed):
            return f"{content} {failed}"
        case tallwick.UsageEvent(input_tokens=tokens):
            return str(tokens + 1)
        case tallwick.UserEvent() | tallwick.SubagentStartEvent() | tallwick.SubagentDoneEvent():
            return event.kind
        case tallwick.FinalEvent(text=answer):
            return answer or ""
        case _:
            assert_never(event)


def forgetful(event: tallwick.AnyEvent) -> str:
    match event:
        case tallwick.TextEvent(text=text):
            return text
        case _:
            assert_never(event)  # error: Argument 1 to "assert_never" has incompatible type


def by_kind(event: tallwick.AnyEvent) -> str:
    if event.kind == "tool_call":
        return event.name
    if event.kind == "text":
        return event.name  # error: "TextEvent" has no attribute "name"
    return event.agent


def approve(name: str, tool_input: dict[str, Any]) -> bool | str | None:
    return None if name != "Bash" else "no shell"


async def approve_later(name: str, tool_input: dict[str, Any]) -> bool:
    return True


async def review_later(name: str, tool_input: dict[str, Any], result: str, is_error: bool) -> str | None:
    return None


engine = tallwick.Engine(tools=["Read", "Grep"])
engine.before_tool = approve
engine.before_tool = approve_later  # arun awaits an async hook
engine.after_tool = review_later
engine.before_tool = lambda name, tool_input: tallwick.Defer  # the class defers as DEFER does
engine.before_tool = lambda name: None  # error: Incompatible types in assignment
tallwick.Engine(tools="Read")  # error: Argument "tools" to "Engine" has incompatible type "str"
answer: str | None = tallwick.run(engine, model(anthropic.Anthropic(api_key="x"), "claude"), "hi", on_event=show)
tallwick.run(engine, async_model(anthropic.AsyncAnthropic(api_key="x"), "claude"))  # error: Argument 2 to "run"
model(anthropic.AsyncAnthropic(api_key="x"), "claude")  # error: Argument 1 to "model" has incompatible type
tallwick.run(engine, openai_model(openai.OpenAI(api_key="x"), "gpt-4.1"), "hi")


async def main() -> str | None:
    return await tallwick.arun(engine, async_model(anthropic.AsyncAnthropic(api_key="x"), "claude"), "hi",
                               on_event=show)


def plain_model(messages: list[dict[str, Any]], tools: list[dict[str, Any]]) -> str:
    return "hi"


def counting_model(messages: list[dict[str, Any]], tools: list[dict[str, Any]]) -> int:
    return len(messages)


tallwick.run(engine, plain_model, "hi")
tallwick.run(engine, counting_model, "hi")  # error: Argument 2 to "run" has incompatible type
helper = tallwick.SubAgent("Reviews", plain_model, system_prompt="Be terse.")
helper.system_prompt = None
tallwick.SubAgent("Reviews", "claude")  # error: Argument 2 to "SubAgent" has incompatible type "str"


def rename(event: tallwick.ToolCallEvent) -> None:
    event.name = "other"  # error: Property "name" defined in "ToolCallEvent" is read-only


try:
    asyncio.run(main())
except tallwick.EngineBusy as busy:
    print(busy.args)
except tallwick.McpError as failure:
    print(failure.code + 1, failure.data)
except tallwick.TurnLimitExceeded as limit:
    print(limit)
'''


def test_mypy_checks_a_typed_program_using_events_hooks_and_adapters(tmp_path):
    pytest.importorskip("anthropic")
    pytest.importorskip("openai")
    program = tmp_path / "typed_program.py"
    program.write_text(TYPED_PROGRAM)
    out = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--no-error-summary", str(program)],
                         capture_output=True, text=True, cwd=tmp_path, timeout=600)
    expected = {number: line.split("# error: ")[1]
                for number, line in enumerate(TYPED_PROGRAM.splitlines(), start=1) if "# error: " in line}
    reported = {}
    for line in out.stdout.splitlines():
        place, _, message = line.partition(": error: ")
        if message:
            reported[int(place.rsplit(":", 1)[1])] = message
    assert sorted(reported) == sorted(expected), out.stdout + out.stderr
    for number, text in expected.items():
        assert text in reported[number], (number, reported[number])
