"""Requests from the server during a call: an elicitation goes to the handler
given to add_mcp_server (its missing fields take the schema's defaults; None
declines), the capability is declared only with a handler, and anything this
client cannot serve is refused at once."""

import json
import time

import pytest

from mcp_peers import call, live_http, live_stdio, recorded, scripted

QUESTION = "Where would you like to stay?"


# Over HTTP a request tied to no call travels on the server's own stream,
# which the client reads while it waits for the call's answer.
@pytest.fixture(params=[("stdio", "book"), ("http", "book"), ("http", "book_aside")],
                ids=["stdio", "http-call-stream", "http-server-stream"])
def live_server(request):
    transport, tool = request.param
    if transport == "stdio":
        yield live_stdio(), tool
    else:
        with live_http() as url:
            yield url, tool


@pytest.mark.parametrize(
    "answer, text",
    [
        ({"city": "Oslo"}, "booked 2 nights in Oslo, breakfast True"),
        ({"city": "Rome", "nights": 5, "breakfast": False}, "booked 5 nights in Rome, breakfast False"),
        (None, "decline"),
    ],
    ids=["defaults-filled", "all-given", "declined"],
)
def test_sdk_server_asks_through_the_handler(engine, live_server, answer, text):
    asked = []

    def handler(message, schema):
        asked.append((message, schema))
        return answer

    server, tool = live_server
    engine.add_mcp_server("live", server, elicitation=handler)
    assert call(engine, tool) == (text, False)
    ((message, schema),) = asked
    assert message == QUESTION
    assert schema["properties"]["city"]["type"] == "string"
    assert schema["properties"]["nights"]["default"] == 2


REQUESTED = {"message": "Name?", "requestedSchema": {"type": "object", "properties": {
    "name": {"type": "string"}, "age": {"type": "integer", "default": 30}}}}


def fails(message, schema):
    raise ValueError("no answer today")


@pytest.mark.parametrize(
    "handler, params, reply",
    [
        (None, REQUESTED, {"error": {"code": -32601, "message": "Method not found"}}),
        (lambda message, schema: {"name": "Ada"}, REQUESTED,
         {"result": {"action": "accept", "content": {"age": 30, "name": "Ada"}}}),
        (lambda message, schema: None, REQUESTED, {"result": {"action": "decline"}}),
        (fails, REQUESTED, {"error": {"code": -32603, "message": "ValueError: no answer today"}}),
        (lambda message, schema: ["Ada"], REQUESTED,
         {"error": {"code": -32603, "message": "the elicitation handler must return a dict or None"}}),
        (lambda message, schema: {}, {"mode": "url", "message": "Pay", "url": "https://example.invalid", "elicitationId": "1"},
         {"error": {"code": -32602, "message": "this client answers form elicitations only"}}),
    ],
    ids=["no-handler", "accepted", "declined", "handler-fails", "not-a-dict", "url-mode"],
)
def test_the_reply_the_server_gets_and_the_capability_it_was_told(engine, tmp_path, handler, params, reply):
    record = tmp_path / "traffic.jsonl"
    engine.add_mcp_server("scripted", scripted("--record", str(record)), elicitation=handler)
    text, is_error = call(engine, "elicit", params)
    assert json.loads(text) == {"id": "e-1", "jsonrpc": "2.0", **reply}
    assert is_error is False
    capabilities = recorded(record)[0]["params"]["capabilities"]
    assert capabilities == ({} if handler is None else {"elicitation": {}})


def test_time_spent_in_the_handler_does_not_count_against_the_call(engine):
    def slow_user(message, schema):
        time.sleep(3)
        return {"city": "Bergen"}

    with live_http() as url:
        engine.add_mcp_server("live", url, timeout=2, elicitation=slow_user)
        assert call(engine, "book") == ("booked 2 nights in Bergen, breakfast True", False)
