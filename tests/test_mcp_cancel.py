"""Engine.cancel while an MCP call waits for its answer: the call reads
"Error: Cancelled" at once rather than when the server is done, the server is
told to stop, a late answer is skipped and the next call works."""

import threading
import time

import pytest

from mcp_peers import call, live_http, live_stdio, recorded, scripted

LONG = 30  # seconds a call would take if nobody cancelled it


def cancel_once_running(engine):
    """Cancels the engine's step from another thread shortly after its first tool call is admitted."""
    admitted = threading.Event()

    def admit(name, tool_input):
        admitted.set()

    def cancel():
        if admitted.wait(30):
            time.sleep(0.3)
            engine.cancel()

    engine.before_tool = admit
    canceller = threading.Thread(target=cancel)
    canceller.start()
    return canceller


def cancelled_call(engine, name, arguments):
    """The (text, is_error) of a call cancelled while it waits, and the seconds it took."""
    canceller = cancel_once_running(engine)
    started = time.monotonic()
    outcome = call(engine, name, arguments)
    elapsed = time.monotonic() - started
    canceller.join()
    engine.before_tool = None
    return outcome, elapsed


@pytest.fixture(params=["stdio", "http-event-stream", "http-json"])
def napping_server(request):
    """A real SDK server whose `nap` tool sleeps as long as it is asked to."""
    if request.param == "stdio":
        yield live_stdio()
    else:
        with live_http(*(["--stateless"] if request.param == "http-json" else [])) as url:
            yield url


@pytest.mark.parametrize("timeout", [None, 60.0], ids=["no-time-limit", "time-limit"])
def test_cancel_stops_the_wait_for_an_sdk_server_and_the_next_call_works(engine, napping_server, timeout):
    engine.add_mcp_server("sdk", napping_server, timeout=timeout)
    outcome, elapsed = cancelled_call(engine, "nap", {"seconds": LONG})
    assert outcome == ("Error: Cancelled", True)
    assert elapsed < LONG / 2
    assert call(engine, "nap", {"seconds": 0}) == ("awake", False)


def test_cancelled_stdio_request_is_named_to_the_server_and_its_late_answer_skipped(engine, tmp_path):
    record = tmp_path / "traffic.jsonl"
    engine.add_mcp_server("scripted", scripted("--record", str(record)))
    outcome, elapsed = cancelled_call(engine, "slow", {"seconds": 4})
    assert outcome == ("Error: Cancelled", True)
    assert elapsed < 3
    # The server answers "slow" late, just before it reads the next call.
    assert call(engine, "bare", {"after": "slow"}) == ('{"after": "slow"}', False)
    cancels = [message for message in recorded(record) if message.get("method") == "notifications/cancelled"]
    assert cancels == [{"jsonrpc": "2.0", "method": "notifications/cancelled",
                        "params": {"requestId": 3, "reason": "Cancelled"}}]

