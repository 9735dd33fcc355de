"""Shared fixtures for the tallwick test suite."""

import os
import signal

import pytest

import _tallwick


@pytest.fixture
def engine():
    """An engine without built-in tools: the step loop alone, closed afterwards (with any MCP servers it started)."""
    with _tallwick.Engine(tools=False) as engine:
        yield engine


@pytest.fixture
def sigint_raises():
    """Ctrl-C raises KeyboardInterrupt, whatever the runner of the tests installed."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


@pytest.fixture
def workspace(tmp_path):
    """An empty workspace folder, by its real path."""
    place = tmp_path / "ws"
    place.mkdir()
    return place.resolve()


def tool_use(id, name, input=None):
    block = {"type": "tool_use", "id": id, "name": name}
    if input is not None:
        block["input"] = input
    return block


def last_results(engine):
    """The tool_result blocks of the engine's last message, keyed by tool_use id."""
    message = engine.messages[-1]
    assert message["role"] == "user"
    return {block["tool_use_id"]: block for block in message["content"]}


@pytest.fixture(scope="session")
def postgres_server():
    """A throwaway PostgreSQL server for the whole run, stopped at the end. In CI a server
    that cannot start fails the tests that need it; elsewhere they are skipped."""
    import postgres_server as pg

    try:
        server = pg.start()
    except pg.Unavailable as error:
        if os.environ.get("CI") == "true":
            pytest.fail(f"the PostgreSQL tests must run in CI, but no server could start: {error}")
        pytest.skip(f"no PostgreSQL server for these tests: {error}")
    yield server
    server.stop()
