"""Model-service adapters against the real client libraries, pointed at a local replay server."""

import json
import pathlib

import pytest

import tallwick
from model_replay import ReplayServer

FIXTURES = pathlib.Path(__file__).parent / "fixtures"


def recorded(name):
    return json.loads((FIXTURES / name).read_text())


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


def engine_with_tools():
    engine = tallwick.Engine(system_prompt="You add numbers.")

    @engine.tool("add", "Adds two integers")
    def add(a: int, b: int) -> int:
        return a + b

    return engine


def test_anthropic_messages_api(workdir):
    anthropic = pytest.importorskip("anthropic")
    from tallwick.anthropic import model

    engine = engine_with_tools()
    with ReplayServer(recorded("anthropic_conversation.json")) as server:
        client = anthropic.Anthropic(api_key="test-key", base_url=server.url, max_retries=0)
        # Prompt caching off: this checks the plain request shape; test_model_streaming checks the marks.
        answer = tallwick.run(engine, model(client, "claude-sonnet-4-5", cache=False), "What is 2 + 3? Save it.")

    assert answer == "2 + 3 = 5, saved to result.txt."
    assert (workdir / "result.txt").read_text() == "5\n"
    first, second = (request["json"] for request in server.requests)
    assert server.requests[0]["path"] == "/v1/messages"
    assert first["system"] == "You add numbers."
    assert first["messages"] == [{"role": "user", "content": "What is 2 + 3? Save it."}]
    assert "add" in [tool["name"] for tool in first["tools"]] and "Read" in [t["name"] for t in first["tools"]]
    results = second["messages"][-1]["content"]
    assert [(r["tool_use_id"], r["content"]) for r in results] == [
        ("toolu_01A09q90qw90lq917835lq9", "5"), ("toolu_01B09q90qw90lq917835lq8", "OK: Written 2 bytes to result.txt")]


def test_anthropic_to_content_accepts_dicts():
    from tallwick.anthropic import to_content

    message = recorded("anthropic_conversation.json")[0]
    assert [b["type"] for b in to_content(message)] == ["text", "tool_use", "tool_use"]


def test_openai_chat_completions(workdir):
    openai = pytest.importorskip("openai")
    from tallwick.openai import model

    engine = engine_with_tools()
    with ReplayServer(recorded("openai_chat_conversation.json")) as server:
        client = openai.OpenAI(api_key="test-key", base_url=server.url + "/v1", max_retries=0)
        answer = tallwick.run(engine, model(client, "gpt-4.1"), "What is 2 + 3? Save it.")

    assert answer == "2 + 3 = 5, saved to result.txt."
    assert (workdir / "result.txt").read_text() == "5\n"
    first, second = (request["json"] for request in server.requests)
    assert server.requests[0]["path"] == "/v1/chat/completions"
    assert first["messages"][0] == {"role": "system", "content": "You add numbers."}
    add_tool = next(t for t in first["tools"] if t["function"]["name"] == "add")
    assert add_tool == {"type": "function", "function": {
        "name": "add", "description": "Adds two integers",
        "parameters": {"properties": {"a": {"type": "integer"}, "b": {"type": "integer"}},
                       "required": ["a", "b"], "type": "object"}}}
    assert all(t["function"]["name"] != "tallwick_invalid_tool_call" for t in second["tools"])
    replayed_call = second["messages"][2]["tool_calls"][2]
    assert replayed_call["function"] == {"name": "add", "arguments": '{"a": 2, "b": '}
    tool_messages = [m for m in second["messages"] if m["role"] == "tool"]
    assert [m["tool_call_id"] for m in tool_messages] == ["call_abc123", "call_def456", "call_bad789"]
    assert tool_messages[0]["content"] == "5"
    assert tool_messages[2]["content"].startswith("Error: the arguments of the call to 'add' are not valid JSON")


def test_openai_responses_api(workdir):
    openai = pytest.importorskip("openai")
    from tallwick.openai import model

    engine = engine_with_tools()
    with ReplayServer(recorded("openai_responses_conversation.json")) as server:
        client = openai.OpenAI(api_key="test-key", base_url=server.url + "/v1", max_retries=0)
        answer = tallwick.run(engine, model(client, "gpt-4.1", api="responses"), "What is 2 + 3?")

    assert answer == "2 + 3 = 5."
    first, second = (request["json"] for request in server.requests)
    assert server.requests[0]["path"] == "/v1/responses"
    assert first["instructions"] == "You add numbers."
    assert first["input"] == [{"role": "user", "content": "What is 2 + 3?"}]
    assert {"type": "function", "name": "add", "description": "Adds two integers",
            "parameters": {"properties": {"a": {"type": "integer"}, "b": {"type": "integer"}},
                           "required": ["a", "b"], "type": "object"}} in first["tools"]
    assert second["input"][1:] == [
        {"type": "function_call", "call_id": "call_12345xyz", "name": "add", "arguments": '{"a": 2, "b": 3}'},
        {"type": "function_call_output", "call_id": "call_12345xyz", "output": "5"},
    ]


@pytest.mark.parametrize("arguments", ["{not json", "[1, 2]", '"text"'])
def test_invalid_arguments_become_clear_error_results(arguments):
    from tallwick.openai import chat_to_content

    completion = {"choices": [{"message": {"role": "assistant", "content": None, "tool_calls": [
        {"id": "c1", "type": "function", "function": {"name": "add", "arguments": arguments}}]}}]}
    engine = engine_with_tools()
    content = chat_to_content(completion)
    from tallwick._blocks import ensure_invalid_call_tool

    ensure_invalid_call_tool(engine, content)
    engine.step(content)
    result = engine.messages[-1]["content"][0]["content"]
    assert result.startswith("Error: the arguments of the call to 'add' are not valid JSON")
    assert repr(arguments) in result
