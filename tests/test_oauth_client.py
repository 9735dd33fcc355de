"""tallwick.OAuth against an authorization server scripted on 127.0.0.1: the
order of discovery, what a hostile or lacking server is refused for, client
authentication (secrets and JWT client assertions), the terminal's default
sign-in through a browser, and the package without the oauth extra."""

import base64
import json
import os
import stat
import subprocess
import sys
import textwrap
import urllib.parse

import pytest

from local_http import QuietHandler, serving

authlib = pytest.importorskip("authlib")

import tallwick  # noqa: E402
from tallwick.oauth import FileTokenStore, MemoryTokenStore, OAuth, OAuthError  # noqa: E402


class Scripted(QuietHandler):
    """Answers GETs from server.documents (path -> JSON), the token endpoint
    with server.token_answer, and records every request."""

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
        status, answer = self.server.token_answer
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
    assert "pip install 'tallwick[oauth]'" in finished.stdout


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
