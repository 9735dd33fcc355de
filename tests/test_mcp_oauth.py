"""Signing in to an MCP server that needs it: the official SDK's server acting as
its own OAuth 2.1 authorization server on 127.0.0.1, reached through the engine
with tallwick.OAuth: registration, PKCE sign-in, refresh, revocation, tokens
kept on disk, and no credential in any text."""

import json
import logging
import os
import stat
import subprocess
import sys
import time

import pytest

import tallwick
from mcp_peers import call
from oauth_peers import Browser, counts, oauth_server, poke

pytest.importorskip("authlib")


@pytest.fixture(scope="module")
def server():
    with oauth_server() as url:
        yield url


@pytest.fixture(scope="module")
def short_lived_server():
    with oauth_server("--token-seconds", "3") as url:
        yield url


def signed_in(url, browser, **options):
    engine = tallwick.Engine(tools=False)
    engine.add_mcp_server("guarded", url, auth=tallwick.OAuth(**browser.handlers(), **options))
    return engine


def test_sign_in_registers_the_client_and_calls_the_tools(server):
    before = counts(server)
    browser = Browser()
    with signed_in(server, browser) as engine:
        assert call(engine, "add", {"a": 2, "b": 3}) == ("5", False)
        assert call(engine, "whoami") == ("a signed-in client", False)
    after = counts(server)
    assert after["registrations"] - before.get("registrations", 0) == 1
    assert after["authorizations"] - before.get("authorizations", 0) == 1
    (address,) = browser.visited
    assert "code_challenge_method=S256" in address and "resource=" in address and "scope=tools" in address


def test_the_time_spent_signing_in_is_not_the_servers(server):
    """A person takes longer to sign in than a server may take to answer."""
    browser = Browser()

    def slow_person(address):
        time.sleep(2.5)
        browser.visit(address)

    auth = tallwick.OAuth(**{**browser.handlers(), "redirect_handler": slow_person})
    with tallwick.Engine(tools=False) as engine:
        engine.add_mcp_server("guarded", server, auth=auth, timeout=2)
        assert call(engine, "add", {"a": 1, "b": 2}) == ("3", False)


def test_an_expired_token_is_refreshed_without_signing_in_again(short_lived_server):
    url = short_lived_server
    before = counts(url)
    with signed_in(url, Browser()) as engine:
        assert call(engine, "add", {"a": 1, "b": 1}) == ("2", False)
        time.sleep(3.5)  # past the token's lifetime: renewed before it is sent
        assert call(engine, "add", {"a": 1, "b": 2}) == ("3", False)
        poke(url, "/test/expire-access")  # refused while it looks valid: renewed on the 401
        assert call(engine, "add", {"a": 1, "b": 3}) == ("4", False)
    after = counts(url)
    assert after["authorizations"] - before.get("authorizations", 0) == 1
    assert after["refresh grants"] - before.get("refresh grants", 0) >= 2


def test_revoked_authorization_is_a_clear_error_then_the_next_call_signs_in(server):
    browser = Browser()
    with signed_in(server, browser) as engine:
        assert call(engine, "whoami") == ("a signed-in client", False)
        poke(server, "/test/revoke-all")
        text, is_error = call(engine, "whoami")
        assert is_error
        assert "was revoked or has expired" in text and "invalid_grant" in text
        assert call(engine, "whoami") == ("a signed-in client", False)
    assert len(browser.visited) == 2


def secrets_of(store_path, browser):
    entries = json.loads(store_path.read_text())
    found = [code for code, _ in browser.answers]
    for entry in entries.values():
        found += [entry.get(name) for name in ("access_token", "refresh_token", "client_secret") if entry.get(name)]
    return found


def test_tokens_kept_on_disk_are_private_and_reused_by_the_next_process(server, tmp_path):
    store_path = tmp_path / "tokens.json"
    browser = Browser()
    with signed_in(server, browser, token_store=tallwick.FileTokenStore(store_path)) as engine:
        assert call(engine, "whoami")[1] is False
    assert stat.S_IMODE(os.stat(store_path).st_mode) == 0o600
    before = counts(server)
    # Another program start: the stored registration and tokens serve, with no sign-in.
    with signed_in(server, Browser(), token_store=tallwick.FileTokenStore(store_path)) as engine:
        assert call(engine, "add", {"a": 20, "b": 22}) == ("42", False)
    assert counts(server) == before


def test_a_session_store_keeps_the_sign_in_for_the_next_engine(server, tmp_path):
    from tallwick.oauth import SessionTokenStore

    def store():
        return SessionTokenStore(tallwick.SQLiteSession("oauth", tmp_path / "app.db"))

    with signed_in(server, Browser(), token_store=store()) as engine:
        assert call(engine, "whoami")[1] is False
    before = counts(server)
    with signed_in(server, Browser(), token_store=store()) as engine:
        assert call(engine, "add", {"a": 4, "b": 4}) == ("8", False)
    assert counts(server) == before


BROWSER = "import sys, urllib.request; urllib.request.urlopen(sys.argv[1], timeout=30).read()"


def test_the_terminal_sign_in_keeps_its_registration_and_loopback_port(server, tmp_path, monkeypatch):
    """The default handlers against the real server: $BROWSER follows the
    authorization to the loopback listener; a later sign-in listens on the
    same port, so the registration made for it serves again."""
    browser = tmp_path / "browser.py"
    browser.write_text(BROWSER)
    monkeypatch.setenv("BROWSER", f"{sys.executable} {browser} %s")
    store_path = tmp_path / "tokens.json"
    before = counts(server)
    for _ in range(2):
        with tallwick.Engine(tools=False) as engine:
            engine.add_mcp_server("guarded", server, auth=tallwick.OAuth(token_store=tallwick.FileTokenStore(store_path)))
            assert call(engine, "add", {"a": 5, "b": 5}) == ("10", False)
        kept = json.loads(store_path.read_text())
        store_path.write_text(json.dumps({key: value for key, value in kept.items() if not key.startswith("tokens")}))
    after = counts(server)
    assert after["registrations"] - before.get("registrations", 0) == 1
    assert after["authorizations"] - before.get("authorizations", 0) == 2


def test_no_credential_appears_in_any_text(server, tmp_path, caplog, capsys):
    caplog.set_level(logging.DEBUG)
    store_path = tmp_path / "tokens.json"
    store = tallwick.FileTokenStore(store_path)
    browser = Browser()
    auth = tallwick.OAuth(**browser.handlers(), token_store=store)
    texts = []
    with tallwick.Engine(tools=False) as engine:
        engine.add_mcp_server("guarded", server, auth=auth)
        texts.append(call(engine, "whoami")[0])
        secrets = secrets_of(store_path, browser)  # before the revocation drops the tokens
        poke(server, "/test/revoke-all")
        texts.append(call(engine, "whoami")[0])  # the revocation's error
        texts.append(json.dumps(engine.messages))
    texts += [repr(auth), str(auth), repr(store), caplog.text, *capsys.readouterr()]
    assert len(secrets) == 4  # the code, the access and refresh tokens, the registered client's secret
    for secret in secrets:
        assert all(secret not in text for text in texts), "a credential leaked into a text"


def test_a_state_that_comes_back_changed_is_refused(server):
    browser = Browser()
    forged = tallwick.OAuth(**{**browser.handlers(), "callback_handler": lambda: (browser.answers[-1][0], "forged")})
    with tallwick.Engine(tools=False) as engine:
        with pytest.raises(RuntimeError, match="another state than it was sent with"):
            engine.add_mcp_server("guarded", server, auth=forged)
        assert engine.tool_schemas(include_builtins=False) == []


CHILD = os.path.join(os.path.dirname(__file__), "oauth_child.py")


@pytest.fixture(params=["file", "sqlite", "postgres"])
def shared_store(request, tmp_path):
    """(kind, location, token store) of a store two processes share."""
    from tallwick.oauth import SessionTokenStore
    if request.param == "file":
        location = str(tmp_path / "tokens.json")
        yield request.param, location, tallwick.FileTokenStore(location)
        return
    if request.param == "sqlite":
        location = str(tmp_path / "app.db")
        session = tallwick.SQLiteSession("oauth", location)
    else:
        psycopg = pytest.importorskip("psycopg")
        server = request.getfixturevalue("postgres_server")
        name = f"oauth_{os.getpid()}_{int(time.time() * 1000) % 10**9}"
        with psycopg.connect(server.dsn(), autocommit=True) as admin:
            admin.execute(f'CREATE DATABASE "{name}"')
        location = server.dsn(name)
        session = tallwick.PostgresSession("oauth", location)
    yield request.param, location, SessionTokenStore(session)
    session.close()


def test_processes_sharing_a_store_keep_one_sign_in_with_rotating_refresh_tokens(short_lived_server, shared_store):
    """Each refresh token is good once (the server rotates them) and each access token
    lives 3 s: two processes that start from the same stored tokens want to renew them at
    the same moment, and neither may spend a refresh token the other spent, or lose the
    sign-in."""
    url = short_lived_server
    kind, location, store = shared_store
    with signed_in(url, Browser(), token_store=store) as engine:
        assert call(engine, "whoami")[1] is False
    before = counts(url)
    children = [subprocess.Popen([sys.executable, CHILD, url, kind, location, "4"], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, cwd=os.path.dirname(CHILD))
                for _ in range(2)]
    outcomes = [child.communicate(timeout=120) for child in children]
    for (out, err), child in zip(outcomes, children):
        assert child.returncode == 0, err
        assert json.loads(out) == {"failures": [], "sign_ins": 0}
    after = counts(url)
    assert after.get("authorizations") == before.get("authorizations")
    assert after["refresh grants"] > before.get("refresh grants", 0)
