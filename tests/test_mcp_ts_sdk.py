"""Against servers built with the official TypeScript SDK (from npm, run by
Node.js): an elicitation request answered through the handler, and a call's
event stream the server cuts short, resumed with Last-Event-ID."""

import shutil
from pathlib import Path

import pytest

from mcp_peers import SERVERS, call, http_server, recorded

NODE_MODULES = Path(__file__).parent.parent / ".venv" / "node" / "node_modules"

if shutil.which("node") is None or not (NODE_MODULES / "@modelcontextprotocol" / "sdk").is_dir():
    pytest.skip("scripts/setup.sh test installs Node.js and the TypeScript SDK", allow_module_level=True)


@pytest.fixture(scope="module")
def ts_server(tmp_path_factory):
    record = tmp_path_factory.mktemp("ts") / "requests.jsonl"
    script = str(SERVERS / "ts_sdk_server.cjs")
    with http_server(lambda port: ["node", script, str(port), str(NODE_MODULES), str(record)]) as url:
        yield url, record


@pytest.mark.parametrize(
    "answer, text",
    [({"city": "Oslo"}, "booked 2 nights in Oslo"), ({"city": "Rome", "nights": 4}, "booked 4 nights in Rome"),
     (None, "decline")],
    ids=["defaults-filled", "all-given", "declined"],
)
def test_typescript_server_asks_through_the_handler(engine, ts_server, answer, text):
    url, _ = ts_server
    asked = []
    engine.add_mcp_server("ts", url, elicitation=lambda message, schema: asked.append(message) or answer)
    assert call(engine, "book") == (text, False)
    assert asked == ["Where would you like to stay?"]


def test_typescript_server_that_cuts_a_call_stream_is_resumed(engine, ts_server):
    url, record = ts_server
    before = len(recorded(record))
    engine.add_mcp_server("ts", url)
    assert call(engine, "pause", {"seconds": 0.5}) == ("resumed after 0.5 s", False)
    resumed = [request for request in recorded(record)[before:] if "last-event-id" in request["headers"]]
    assert [request["method"] for request in resumed] == ["GET"]
