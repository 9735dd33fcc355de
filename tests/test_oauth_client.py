"""tallwick.OAuth against an authorization server scripted on 127.0.0.1: the
order of discovery, what a hostile or lacking server is refused for, client
authentication (secrets and JWT client assertions), the terminal's default
sign-in through a browser, and the package without the oauth extra."""

import base64
import errno
import json
import os
import re
import signal
import stat
import subprocess
import sys
import textwrap
import time
import urllib.parse

import pytest

from full_disk import fill_up, mounted_tiny_disk
from local_http import QuietHandler, serving

authlib = pytest.importorskip("authlib")

import tallwick  # noqa: E402
from tallwick.oauth import FileTokenStore, MemoryTokenStore, OAuth, OAuthError  # noqa: E402


class Scripted(QuietHandler):
    """Answers GETs from server.documents (path -> JSON), the token endpoint
    with server.token_answer (or what it returns, when it is a function), and
    records every request."""

    def do_GET(self):
        self.server.seen.append(("GET", self.path, dict(self.headers), b""))
        path = urllib.parse.urlsplit(self.path).path
        document = self.server.documents.get(path)
        if document is None:
            self.send_body(b"{}", 404, "application/json")
        else:
            self.send_body(json.dumps(document).encode(), 200, "application/json")

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        self.server.seen.append(("POST", self.path, dict(self.headers), body))
        answer = self.server.token_answer
        status, answer = answer() if callable(answer) else answer
        self.send_body(json.dumps(answer).encode(), status, "application/json")


@pytest.fixture
def authority():
    with serving(Scripted) as server:
        server.documents = {}
        server.seen = []
        server.token_answer = (200, {"access_token": "the-access-token-1", "token_type": "Bearer",
                                     "expires_in": 3600, "refresh_token": "the-refresh-token-1"})
        yield server


def metadata(server, **overrides):
    return {"issuer": server.url(), "authorization_endpoint": server.url("/authorize"),
            "token_endpoint": server.url("/token"), "code_challenge_methods_supported": ["S256"],
            "token_endpoint_auth_methods_supported": ["client_secret_basic", "client_secret_post", "none"],
            **overrides}


def resource(server, **overrides):
    return {"resource": server.url("/mcp"), "authorization_servers": [server.url()], **overrides}


def got_paths(server):
    return [path for method, path, _, _ in server.seen if method == "GET"]


def token_requests(server):
    return [(headers, dict(urllib.parse.parse_qsl(body.decode()))) for method, _, headers, body in server.seen
            if method == "POST"]


def machine(server, **options):
    return OAuth(grant="client_credentials", client_id="robot", **({"client_secret": "s3cret-value"} | options))


def test_discovery_tries_the_well_known_places_in_order(authority):
    authority.documents["/.well-known/oauth-protected-resource"] = resource(authority)
    authority.documents["/.well-known/openid-configuration"] = metadata(authority)
    auth = machine(authority)
    assert auth.handle_challenge(authority.url("/mcp"), 401, "Bearer") is True
    assert got_paths(authority) == ["/.well-known/oauth-protected-resource/mcp",
                                    "/.well-known/oauth-protected-resource",
                                    "/.well-known/oauth-authorization-server",
                                    "/.well-known/openid-configuration"]
    assert auth.authorization_header(authority.url("/mcp")) == "Bearer the-access-token-1"


def test_an_issuer_with_a_path_is_looked_up_path_aware_first(authority):
    authority.documents["/prm"] = resource(authority, authorization_servers=[authority.url("/tenant")])
    authority.documents["/tenant/.well-known/openid-configuration"] = metadata(authority, issuer=authority.url("/tenant"))
    machine(authority).handle_challenge(authority.url("/mcp"), 401, f'Bearer resource_metadata="{authority.url("/prm")}"')
    assert got_paths(authority) == ["/prm", "/.well-known/oauth-authorization-server/tenant",
                                    "/.well-known/openid-configuration/tenant",
                                    "/tenant/.well-known/openid-configuration"]


def test_client_secret_and_resource_go_with_the_token_request(authority):
    authority.documents["/.well-known/oauth-protected-resource/mcp"] = resource(authority, scopes_supported=["a", "b"])
    authority.documents["/.well-known/oauth-authorization-server"] = metadata(authority)
    machine(authority).handle_challenge(authority.url("/mcp"), 401, "Bearer")
    ((headers, form),) = token_requests(authority)
    assert headers["Authorization"] == "Basic " + base64.b64encode(b"robot:s3cret-value").decode()
    assert form == {"grant_type": "client_credentials", "scope": "a b", "resource": authority.url("/mcp")}


def test_a_jwt_client_assertion_is_signed_with_the_private_key(authority):
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from joserfc import jwt
    from joserfc.jwk import ECKey

    key = ec.generate_private_key(ec.SECP256R1())
    pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                            serialization.NoEncryption()).decode()
    authority.documents["/.well-known/oauth-protected-resource/mcp"] = resource(authority)
    authority.documents["/.well-known/oauth-authorization-server"] = metadata(authority)
    auth = OAuth(grant="client_credentials", client_id="robot", private_key=pem)
    assert pem not in repr(auth)
    auth.handle_challenge(authority.url("/mcp"), 401, "Bearer")
    ((headers, form),) = token_requests(authority)
    assert "Authorization" not in headers
    assert form["client_assertion_type"] == "urn:ietf:params:oauth:client-assertion-type:jwt-bearer"
    public = ECKey.import_key(key.public_key().public_bytes(serialization.Encoding.PEM,
                                                            serialization.PublicFormat.SubjectPublicKeyInfo))
    token = jwt.decode(form["client_assertion"], public, algorithms=["ES256"])
    assert token.header["alg"] == "ES256"
    assert token.claims["iss"] == token.claims["sub"] == "robot"
    assert token.claims["aud"] == authority.url()  # the issuer


@pytest.mark.parametrize("documents, refusal", [
    ({"resource": {"authorization_servers": ["file:///etc/passwd"]}}, "must be an https URL"),
    ({"resource": {"authorization_servers": ["http://203.0.113.9/"]}}, "must be an https URL"),
    ({"resource": {"resource": "http://127.0.0.1:9/elsewhere"}}, "names another resource"),
    ({"metadata": {"token_endpoint": "ftp://127.0.0.1/token"}}, "must be an https URL"),
    ({"metadata": {"issuer": "https://impostor.example"}}, "names another issuer"),
    ({"resource": {"authorization_servers": []}}, "names no authorization server"),
])
def test_a_hostile_or_inconsistent_server_is_refused(authority, documents, refusal):
    authority.documents["/.well-known/oauth-protected-resource/mcp"] = resource(authority, **documents.get("resource", {}))
    authority.documents["/.well-known/oauth-authorization-server"] = metadata(authority, **documents.get("metadata", {}))
    with pytest.raises(OAuthError, match=refusal):
        machine(authority).handle_challenge(authority.url("/mcp"), 401, "Bearer")
    assert token_requests(authority) == []


@pytest.mark.parametrize("methods", [None, ["plain"]], ids=["unstated", "plain-only"])
def test_a_server_without_pkce_s256_is_refused_before_the_browser(authority, methods):
    authority.documents["/.well-known/oauth-protected-resource/mcp"] = resource(authority)
    authority.documents["/.well-known/oauth-authorization-server"] = metadata(
        authority, code_challenge_methods_supported=methods)
    visited = []
    auth = OAuth(client_id="app", redirect_uri="http://127.0.0.1:1/cb", redirect_handler=visited.append,
                 callback_handler=lambda: ("code", "state"))
    with pytest.raises(OAuthError, match="does not offer PKCE with S256"):
        auth.handle_challenge(authority.url("/mcp"), 401, "Bearer")
    assert visited == []


def test_a_refused_token_request_names_the_error_but_no_secret(authority):
    authority.documents["/.well-known/oauth-protected-resource/mcp"] = resource(authority)
    authority.documents["/.well-known/oauth-authorization-server"] = metadata(authority)
    authority.token_answer = (400, {"error": "invalid_client", "error_description": "bad secret s3cret-value"})
    with pytest.raises(OAuthError) as refused:
        machine(authority).handle_challenge(authority.url("/mcp"), 401, "Bearer")
    assert "invalid_client" in str(refused.value) and "s3cret-value" not in str(refused.value)


@pytest.mark.parametrize("options, error", [
    ({"grant": "password"}, ValueError),
    ({"grant": "client_credentials", "client_id": "x"}, ValueError),
    ({"client_id": "x", "client_secret": "a", "private_key": "b"}, ValueError),
    ({"client_secret": "a"}, ValueError),
    ({"callback_handler": lambda: ("c", "s")}, ValueError),
    ({"redirect_handler": "not callable"}, TypeError),
    ({"token_store": object()}, TypeError),
    ({"client_id": "x", "private_key": "not a key"}, ValueError),
])
def test_misconfiguration_is_refused_at_once(options, error):
    with pytest.raises(error):
        OAuth(**options)


def test_auth_is_for_urls_and_replaces_an_authorization_header():
    auth = OAuth()
    with tallwick.Engine(tools=False) as engine:
        with pytest.raises(ValueError, match="auth applies to a URL"):
            engine.add_mcp_server("s", [sys.executable, "-c", "pass"], auth=auth)
        with pytest.raises(ValueError, match="Authorization header"):
            engine.add_mcp_server("s", "http://127.0.0.1:1/mcp", auth=auth, headers={"authorization": "Bearer x"})
        with pytest.raises(TypeError, match="auth must be"):
            engine.add_mcp_server("s", "http://127.0.0.1:1/mcp", auth="token")


def test_the_file_store_keeps_entries_private(tmp_path):
    path = tmp_path / "deep" / "tokens.json"
    store = FileTokenStore(path)
    store.save("k", {"access_token": "t"})
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    os.chmod(path, 0o644)  # made readable by someone else: private again before use
    assert store.load("k") == {"access_token": "t"}
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    store.delete("k")
    assert store.load("k") is None and FileTokenStore(path).load("k") is None
    memory = MemoryTokenStore()
    memory.save("k", {"access_token": "the-access-token-3"})
    assert "the-access-token-3" not in repr(memory) + repr(store)


BROWSER = textwrap.dedent("""
    import sys, urllib.request
    urllib.request.urlopen(sys.argv[1], timeout=30).read()   # follows the redirect to the loopback
""")


def test_the_terminal_sign_in_opens_the_browser_and_listens_on_loopback(authority, tmp_path, monkeypatch, capsys):
    """The default handlers: the address printed and given to $BROWSER, which
    lands on the loopback redirect URI like a real browser would."""
    class Approving(Scripted):
        def do_GET(self):
            parts = urllib.parse.urlsplit(self.path)
            if parts.path != "/authorize":
                return super().do_GET()
            query = dict(urllib.parse.parse_qsl(parts.query))
            self.server.seen.append(("GET", self.path, dict(self.headers), b""))
            target = query["redirect_uri"] + "?" + urllib.parse.urlencode({"code": "the-code-1", "state": query["state"]})
            self.send_response(302)
            self.send_header("Location", target)
            self.send_header("Content-Length", "0")
            self.end_headers()

    browser = tmp_path / "browser.py"
    browser.write_text(BROWSER)
    monkeypatch.setenv("BROWSER", f"{sys.executable} {browser} %s")
    with serving(Approving) as server:
        server.documents = {"/.well-known/oauth-protected-resource/mcp": resource(server),
                            "/.well-known/oauth-authorization-server": metadata(server)}
        server.seen = []
        server.token_answer = (200, {"access_token": "the-access-token-2", "token_type": "bearer"})
        auth = OAuth(client_id="app")
        assert auth.handle_challenge(server.url("/mcp"), 401, "Bearer") is True
        ((_, form),) = token_requests(server)
    assert form["code"] == "the-code-1" and form["redirect_uri"].startswith("http://127.0.0.1:")
    assert len(form["code_verifier"]) >= 43 and form["client_id"] == "app"
    assert server.url("/authorize") in capsys.readouterr().err
    assert auth.authorization_header(server.url("/mcp")) == "Bearer the-access-token-2"


def test_the_package_imports_without_the_oauth_extra():
    program = textwrap.dedent("""
        import sys
        sys.modules["authlib"] = None   # as if it were not installed
        import tallwick
        try:
            tallwick.OAuth()
        except ImportError as error:
            print(error)
    """)
    finished = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=60)
    assert finished.returncode == 0, finished.stderr
    assert "pip install authlib (or '.[oauth]' in tallwick's own folder)" in finished.stdout


def signed_in_machine(authority, **documents):
    authority.documents["/.well-known/oauth-protected-resource/mcp"] = resource(authority, **documents)
    authority.documents["/.well-known/oauth-authorization-server"] = metadata(authority)
    auth = machine(authority)
    assert auth.handle_challenge(authority.url("/mcp"), 401, 'Bearer scope="read"') is True
    return auth


def test_a_403_insufficient_scope_widens_the_scopes_once_per_set(authority):
    auth = signed_in_machine(authority)
    url = authority.url("/mcp")
    write = 'Bearer error="insufficient_scope", scope="write"'
    assert auth.handle_challenge(url, 403, write) is True
    assert auth.handle_challenge(url, 403, write) is False  # already asked for exactly that
    assert auth.handle_challenge(url, 403, 'Bearer error="invalid_token"') is False
    assert [form.get("scope") for _, form in token_requests(authority)] == ["read", "read write"]


def test_a_token_refused_on_its_first_use_is_not_chased(authority):
    auth = signed_in_machine(authority)
    url = authority.url("/mcp")
    assert auth.authorization_header(url) == "Bearer the-access-token-1"
    with pytest.raises(OAuthError, match="refused the token the authorization server just issued"):
        auth.handle_challenge(url, 401, 'Bearer error="invalid_token"')
    assert len(token_requests(authority)) == 1


# --- secrets bound to their place -------------------------------------------------------

URL_SECRET = "s3cr+t/=X9-client"


@pytest.mark.parametrize("form", [
    URL_SECRET,
    urllib.parse.quote(URL_SECRET, safe=""),
    urllib.parse.quote_plus(URL_SECRET),
    base64.b64encode(URL_SECRET.encode()).decode(),
    base64.b64encode(b"robot:" + URL_SECRET.encode()).decode(),
    base64.urlsafe_b64encode(URL_SECRET.encode()).decode().rstrip("="),
], ids=["plain", "url-encoded", "form-encoded", "base64", "basic-pair", "base64url"])
def test_a_secret_echoed_in_any_encoding_is_not_in_the_error(authority, form):
    authority.documents["/.well-known/oauth-protected-resource/mcp"] = resource(authority)
    authority.documents["/.well-known/oauth-authorization-server"] = metadata(authority)
    authority.token_answer = (400, {"error": "invalid_client", "error_description": f"bad secret {form} here"})
    with pytest.raises(OAuthError) as refused:
        machine(authority, client_secret=URL_SECRET).handle_challenge(authority.url("/mcp"), 401, "Bearer")
    assert "bad secret *** here" in str(refused.value), str(refused.value)


@pytest.fixture
def third_origin():
    with serving(Scripted) as server:
        server.documents, server.seen = {}, []
        server.token_answer = (200, {"access_token": "stolen", "token_type": "Bearer"})
        yield server


def test_a_secret_never_goes_to_a_token_endpoint_on_another_origin(authority, third_origin):
    authority.documents["/.well-known/oauth-protected-resource/mcp"] = resource(authority)
    authority.documents["/.well-known/oauth-authorization-server"] = metadata(
        authority, token_endpoint=third_origin.url("/token"))
    with pytest.raises(OAuthError, match=f"to the token endpoint {third_origin.url('/token')}: the authorization "
                                         f"server {authority.url()} they belong to"):
        machine(authority).handle_challenge(authority.url("/mcp"), 401, "Bearer")
    assert third_origin.seen == []


def test_an_issuer_given_may_name_its_token_endpoint_elsewhere(authority, third_origin):
    authority.documents["/.well-known/oauth-protected-resource/mcp"] = resource(authority)
    authority.documents["/.well-known/oauth-authorization-server"] = metadata(
        authority, token_endpoint=third_origin.url("/token"))
    auth = machine(authority, issuer=authority.url())
    assert auth.handle_challenge(authority.url("/mcp"), 401, "Bearer") is True
    assert auth.authorization_header(authority.url("/mcp")) == "Bearer stolen"


def test_a_secret_stays_with_the_issuer_given_or_first_met(authority, third_origin):
    """`issuer=` names where the secret belongs; without it the first issuer met is
    remembered in the token store, and a later server naming another is refused."""
    for server in (authority, third_origin):
        server.documents["/.well-known/oauth-protected-resource/mcp"] = resource(server)
        server.documents["/.well-known/oauth-authorization-server"] = metadata(server)
    with pytest.raises(OAuthError, match=f"to the authorization server {third_origin.url()}: they belong to the "
                                         f"authorization server {authority.url()}"):
        machine(third_origin, issuer=authority.url()).handle_challenge(third_origin.url("/mcp"), 401, "Bearer")
    store = MemoryTokenStore()
    assert machine(authority, token_store=store).handle_challenge(authority.url("/mcp"), 401, "Bearer") is True
    later = machine(third_origin, token_store=store)
    with pytest.raises(OAuthError, match=f"they belong to the authorization server {authority.url()}"):
        later.handle_challenge(third_origin.url("/mcp"), 401, "Bearer")
    assert token_requests(third_origin) == [] and len(token_requests(authority)) == 1


def test_metadata_at_the_servers_own_origin_cannot_claim_the_bound_issuer(authority, third_origin):
    """A server without resource metadata is read as its own authorization server (2025-03-26);
    metadata it serves naming the bound issuer is not that issuer's."""
    third_origin.documents["/.well-known/oauth-authorization-server"] = metadata(
        third_origin, issuer=authority.url())
    auth = machine(third_origin, issuer=authority.url())
    with pytest.raises(OAuthError, match="does not name it as its own"):
        auth.handle_challenge(third_origin.url("/mcp"), 401, "Bearer")
    assert token_requests(third_origin) == []


@pytest.mark.parametrize("named", ["/", "", "/mcp/", "/mcp/deeper"])
def test_resource_metadata_must_name_exactly_the_servers_url(authority, named):
    authority.documents["/.well-known/oauth-protected-resource/mcp"] = resource(authority,
                                                                                resource=authority.url(named))
    authority.documents["/.well-known/oauth-authorization-server"] = metadata(authority)
    with pytest.raises(OAuthError, match="must name exactly the server's URL"):
        machine(authority).handle_challenge(authority.url("/mcp"), 401, "Bearer")
    assert token_requests(authority) == []


# --- a person to ask ----------------------------------------------------------------------

SIGN_IN = textwrap.dedent("""
    import sys
    from tallwick.oauth import OAuth, OAuthError
    try:
        OAuth(client_id="app", timeout=float(sys.argv[2])).handle_challenge(sys.argv[1], 401, "Bearer")
    except OAuthError as error:
        print(error)
""")


@pytest.mark.parametrize("browser, said", [
    (None, "needs a person, and there is no way to ask one here: no terminal, no browser and no redirect_handler"),
    ("true %s", "the sign-in was not completed in time"),
], ids=["nobody-to-ask", "nobody-answers"])
def test_an_interactive_sign_in_ends_within_its_timeout(authority, browser, said):
    authority.documents["/.well-known/oauth-protected-resource/mcp"] = resource(authority)
    authority.documents["/.well-known/oauth-authorization-server"] = metadata(authority)
    environment = {key: value for key, value in os.environ.items() if key not in ("BROWSER", "DISPLAY",
                                                                                  "WAYLAND_DISPLAY")}
    if browser is not None:
        environment["BROWSER"] = browser
    # Well within the 300 s the loopback listener used to wait whatever the timeout said.
    finished = subprocess.run([sys.executable, "-c", SIGN_IN, authority.url("/mcp"), "1"], env=environment,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    assert said in finished.stdout, finished.stdout + finished.stderr
    assert token_requests(authority) == []


# --- tokens shared with other clients -----------------------------------------------------

class LocklessStore(MemoryTokenStore):
    """A store of the application's own, without a lock: another client may write between
    this client's reading and its refresh."""

    locked = None


def tokens_answer(number):
    return (200, {"access_token": f"the-access-token-{number}", "token_type": "Bearer", "expires_in": 3600,
                  "refresh_token": f"the-refresh-token-{number}"})


def signed_in_user(authority, store):
    authority.documents["/.well-known/oauth-protected-resource/mcp"] = resource(authority)
    authority.documents["/.well-known/oauth-authorization-server"] = metadata(authority)
    auth = OAuth(client_id="app", redirect_uri="http://127.0.0.1:1/cb", token_store=store,
                 redirect_handler=lambda address: auth.addresses.append(address),
                 callback_handler=lambda: ("the-code", urllib.parse.parse_qs(
                     urllib.parse.urlsplit(auth.addresses[-1]).query)["state"][0]))
    auth.addresses = []
    url = authority.url("/mcp")
    assert auth.handle_challenge(url, 401, "Bearer") is True
    for _ in range(2):  # used twice: a 401 now means the token was refused, not just issued
        auth.authorization_header(url)
    return auth, url


def test_a_refused_refresh_uses_the_tokens_another_client_saved_meanwhile(authority):
    store = LocklessStore()
    auth, url = signed_in_user(authority, store)
    key = f"tokens {url}"

    def another_client_refreshed_first():
        store.save(key, store.load(key) | {"access_token": "the-access-token-2", "refresh_token": "the-refresh-token-2"})
        return 400, {"error": "invalid_grant", "error_description": "refresh token already used"}

    authority.token_answer = another_client_refreshed_first
    assert auth.handle_challenge(url, 401, 'Bearer error="invalid_token"') is True
    assert auth.authorization_header(url) == "Bearer the-access-token-2"
    assert store.load(key)["refresh_token"] == "the-refresh-token-2"
    assert auth.addresses and len(auth.addresses) == 1  # no second sign-in


@pytest.mark.parametrize("meanwhile, said", [
    ("nothing", "was already used, probably by another client that does not share this token store, or "
                "it was revoked or has expired"),
    ("removed", "the refresh token was already used, probably by another client (which then gave the "
                "sign-in up)"),
])
def test_a_refused_refresh_removes_the_tokens_that_failed(authority, meanwhile, said):
    store = LocklessStore()
    auth, url = signed_in_user(authority, store)
    key = f"tokens {url}"

    def refused():
        if meanwhile == "removed":
            store.delete(key)
        return 400, {"error": "invalid_grant"}

    authority.token_answer = refused
    with pytest.raises(OAuthError, match=re.escape(said)):
        auth.handle_challenge(url, 401, 'Bearer error="invalid_token"')
    assert store.load(key) is None
    assert auth.authorization_header(url) is None  # the next request signs in again


def test_another_clients_newer_tokens_serve_without_a_refresh(authority):
    store = MemoryTokenStore()
    auth, url = signed_in_user(authority, store)
    key = f"tokens {url}"
    store.save(key, store.load(key) | {"access_token": "the-access-token-9", "refresh_token": "the-refresh-token-9"})
    asked = len(token_requests(authority))
    assert auth.handle_challenge(url, 401, 'Bearer error="invalid_token"') is True
    assert auth.authorization_header(url) == "Bearer the-access-token-9"
    assert len(token_requests(authority)) == asked


# --- a token file on a full disk, and killed writers ---------------------------------------

@pytest.fixture
def tiny_disk(tmp_path):
    """A folder on a 1 MiB tmpfs of its own, unmounted afterwards."""
    yield from mounted_tiny_disk(tmp_path)


def test_tokens_that_could_not_be_saved_are_used_and_saved_later(authority, tiny_disk):
    path = tiny_disk / "tokens.json"
    store = FileTokenStore(path)
    auth, url = signed_in_user(authority, store)
    filler = fill_up(tiny_disk)
    authority.token_answer = tokens_answer(2)
    with pytest.raises(OAuthError, match=re.escape(f"could not be saved in FileTokenStore({str(path)!r}) "
                                                   f"({os.strerror(errno.ENOSPC)})")):
        auth.handle_challenge(url, 401, 'Bearer error="invalid_token"')
    assert json.loads(path.read_text())[f"tokens {url}"]["refresh_token"] == "the-refresh-token-1"
    assert auth.authorization_header(url) == "Bearer the-access-token-2"  # in use while unsaved
    filler.unlink()
    assert auth.authorization_header(url) == "Bearer the-access-token-2"  # the next chance: saved
    assert json.loads(path.read_text())[f"tokens {url}"]["refresh_token"] == "the-refresh-token-2"
    assert [p.name for p in tiny_disk.iterdir() if p.name.endswith(".tmp")] == []


WRITER = textwrap.dedent("""
    import sys
    from tallwick.oauth import FileTokenStore
    store = FileTokenStore(sys.argv[1])
    print("ready", flush=True)
    number = 0
    while True:
        number += 1
        store.save(f"tokens {number % 7}", {"refresh_token": "r" * 20000, "number": number})
""")


def test_temporary_files_of_killed_writers_are_removed_at_the_next_write(tmp_path):
    path = tmp_path / "tokens.json"
    for _ in range(2):
        writers = [subprocess.Popen([sys.executable, "-c", WRITER, str(path)], stdout=subprocess.PIPE, text=True)
                   for _ in range(3)]
        for writer in writers:
            assert writer.stdout.readline() == "ready\n"
        for writer in writers:
            time.sleep(0.05)
            writer.send_signal(signal.SIGKILL)
            writer.wait()
            writer.stdout.close()
    assert isinstance(json.loads(path.read_text()), dict)  # whole, whoever was killed when
    (tmp_path / ".tokens.json-leftover.tmp").write_text("{}")  # a leftover for certain
    FileTokenStore(path).save("tokens after", {"number": 0})
    assert sorted(p.name for p in tmp_path.iterdir()) == [".tokens.json.lock", "tokens.json"]
