"""Hostile MCP servers against the host: messages nested 100,000 deep (a
result, a schema, an error's data, the id of the server's own request) and
messages of tens of megabytes, over stdio and streamable HTTP (a JSON body, an
event, data lines that never end their event). Each attack runs in a child
process, which a crash would kill instead of the tests; the host must answer
with an error in the transport's words, keep its memory bounded (the child's
peak RSS), and go on with the next call."""

import json
import re
import subprocess
import sys
from pathlib import Path

import pytest

from _tallwick import Engine, SubAgent
from mcp_peers import hostile, hostile_http

CHILD = str(Path(__file__).parent / "mcp_attack_child.py")
MIB = 1024 * 1024
DEEP = 100_000
# Within the limit of 512 levels with the members around it in the message.
DEEP_BUT_READABLE = 500
TOO_DEEP = "message nested deeper than 512 levels"


def attack(actions, stack_kib=None):
    """Runs the actions in a child; its report: {"outcomes": [...], "peak_growth": [...]}."""
    finished = subprocess.run([sys.executable, CHILD, json.dumps({"actions": actions, "stack_kib": stack_kib})],
                              capture_output=True, text=True, timeout=120)
    assert finished.returncode == 0, finished.stderr[-3000:]
    return json.loads(finished.stdout)


def nested_text(depth):
    return "[" * depth + "1" + "]" * depth


def server_for(transport, url):
    return hostile() if transport == "stdio" else url


def transport_error(transport):
    return "MCP stdio error: " if transport == "stdio" else "MCP HTTP error: "


@pytest.fixture(scope="module")
def url():
    with hostile_http() as address:
        yield address


# (tool, arguments, the outcome when the depth is DEEP, the outcome when it is DEEP_BUT_READABLE)
DEEP_CALLS = [
    ("deep-structured", [f'{{"v":{nested_text(DEEP_BUT_READABLE)}}}', False]),
    ("deep-error", [f'Error (MCP): MCP tools/call error: {{"code":-32000,"data":{nested_text(DEEP_BUT_READABLE)},'
                    '"message":"deep"}', True]),
    ("deep-request-id", None),  # a ping with a readable id is answered, and the call goes on
]


# The sanitizer build's frames are several times larger: a 256 KiB stack is too small for it.
@pytest.mark.sanitizer_unsuitable
@pytest.mark.parametrize("transport", ["stdio", "body", "event"])
def test_deep_answers_are_refused_the_readable_ones_read_and_the_next_call_works(transport, url):
    form = {} if transport == "stdio" else {"as": transport}
    actions = [["add", "hostile", server_for(transport, url), {}]]
    for tool, _ in DEEP_CALLS:
        actions += [["call", tool, {"depth": DEEP, **form}], ["call", "ok", form],
                    ["call", tool, {"depth": DEEP_BUT_READABLE, **form}]]
    # A thread stack of 256 KiB: what is refused is refused without deep recursion, and
    # what is read is walked (serialised, compared, converted) within it.
    outcomes = attack(actions, stack_kib=256)["outcomes"]

    assert outcomes[0] == "added"
    refused = ["Error (MCP): " + transport_error(transport) + TOO_DEEP, True]
    for index, (tool, readable) in enumerate(DEEP_CALLS):
        deep, after, within = outcomes[1 + 3 * index : 4 + 3 * index]
        assert deep == refused, tool
        assert after == ["ok", False], tool
        assert within == (readable or ["ok", False]), tool


def connect_to(transport, url, attack_name=None, depth=None):
    if transport == "stdio":
        return hostile(f"--{attack_name}", str(depth)) if attack_name else hostile()
    return f"{url}?{attack_name}={depth}" if attack_name else url


READABLE_INIT_ERROR = ('McpError: MCP initialize error: {"code":-32000,"data":' + nested_text(DEEP_BUT_READABLE) +
                       ',"message":"deep"}')


# (the attack, its readable depth, what connecting with the readable one gives)
HANDSHAKE_ATTACKS = [
    ("deep-init-error", DEEP_BUT_READABLE, READABLE_INIT_ERROR),
    ("deep-schema", DEEP_BUT_READABLE, "added"),
]


# The sanitizer build's frames are several times larger: a 256 KiB stack is too small for it.
@pytest.mark.sanitizer_unsuitable
@pytest.mark.parametrize("transport", ["stdio", "http"])
@pytest.mark.parametrize("attack_name, readable_depth, readable_outcome", HANDSHAKE_ATTACKS, ids=["init", "schema"])
def test_a_deep_handshake_or_listing_fails_the_connection_and_leaves_the_engine_usable(
        transport, url, attack_name, readable_depth, readable_outcome):
    outcomes = attack([
        ["add", "hostile", connect_to(transport, url, attack_name, DEEP), {}],
        ["add", "hostile", connect_to(transport, url, attack_name, readable_depth), {}],
        ["add", "plain", connect_to(transport, url), {"tool_prefix": "plain."}],
        ["call", "plain.ok", {}],
    ], stack_kib=256)["outcomes"]
    assert outcomes == [f"RuntimeError: {transport_error(transport)}{TOO_DEEP}", readable_outcome, "added",
                        ["ok", False]]


OVERSIZED = 33 * MIB


@pytest.mark.sanitizer_unsuitable
@pytest.mark.parametrize("transport", ["stdio", "body", "event", "lines"])
def test_an_oversized_message_is_let_go_with_bounded_memory_and_the_next_call_works(transport, url):
    form = {} if transport == "stdio" else {"as": transport}
    # An event cut into lines is never ended, so it never answers: a readable one comes whole.
    readable_form = {"as": "event"} if transport == "lines" else form
    report = attack([
        ["add", "hostile", server_for(transport, url), {"max_message_bytes": MIB}],
        ["call", "huge", {"bytes": MIB // 2, **readable_form}],
        ["call", "huge", {"bytes": OVERSIZED, **form}],
        ["call", "ok", {}],
    ])
    added, within, oversized, after = report["outcomes"]

    assert added == "added"
    assert within == ["x" * (MIB // 2), False]
    error = re.fullmatch(r"Error \(MCP\): " + re.escape(transport_error(transport).rstrip(": ")) +
                         r": message of (\d+) bytes is over the limit of 1048576 bytes \(max_message_bytes\)",
                         oversized[0])
    assert error and oversized[1] is True, oversized
    assert OVERSIZED < int(error[1]) < OVERSIZED + 1024
    assert after == ["ok", False]
    # The 33 MiB went by in pieces: the call cost a small part of it.
    growth = report["peak_growth"][2] - report["peak_growth"][1]
    assert growth < 12 * MIB, growth


@pytest.mark.sanitizer_unsuitable
@pytest.mark.parametrize("transport", ["stdio", "body"])
def test_the_default_limit_is_32_mib_and_max_message_bytes_raises_it(transport, url):
    form = {} if transport == "stdio" else {"as": transport}
    server = server_for(transport, url)
    outcomes = attack([
        ["add", "default", server, {}],
        ["call", "huge", {"bytes": OVERSIZED, **form}],
        ["add", "raised", server, {"max_message_bytes": 40 * MIB, "tool_prefix": "raised."}],
        ["call", "raised.huge", {"bytes": OVERSIZED, **form}],
    ])["outcomes"]
    assert re.fullmatch(r".*: message of \d+ bytes is over the limit of 33554432 bytes \(max_message_bytes\)",
                        outcomes[1][0])
    assert outcomes[3] == ["x" * OVERSIZED, False]


@pytest.mark.parametrize("owner", [Engine, lambda **options: SubAgent("Attacked", None, **options)],
                         ids=["engine", "subagent"])
@pytest.mark.parametrize("limit, error", [
    (0, ValueError), (-1, ValueError), (1.5, TypeError), (True, TypeError), ("1", TypeError),
])
def test_max_message_bytes_must_be_a_positive_int(owner, limit, error):
    with owner(tools=False) as agent:
        with pytest.raises(error, match="max_message_bytes"):
            agent.add_mcp_server("hostile", hostile(), max_message_bytes=limit)
        agent.add_mcp_server("hostile", hostile(), max_message_bytes=2**80)
        assert "ok" in agent.tool_names
