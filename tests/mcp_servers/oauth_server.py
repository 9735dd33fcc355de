"""An MCP server that needs a sign-in, built with the official Python SDK: it is
its own OAuth 2.1 authorization server (metadata, registration, authorization
with PKCE, tokens, refresh, revocation) and approves every authorization at once.

Usage: oauth_server.py PORT [--token-seconds N]

Tokens live in memory. Routes for the tests, outside the OAuth flow:
POST /test/revoke-all      forgets every access and refresh token
POST /test/expire-access   forgets the access tokens only (refresh still works)
GET  /test/counts          how many registrations, authorizations and token grants there were
"""

import argparse
import secrets
import time
from collections import Counter

from starlette.requests import Request
from starlette.responses import JSONResponse

from mcp.server.auth.provider import (AccessToken, AuthorizationCode, AuthorizationParams, RefreshToken,
                                      construct_redirect_uri)
from mcp.server.auth.settings import AuthSettings, ClientRegistrationOptions, RevocationOptions
from mcp.server.mcpserver import MCPServer
from mcp.shared.auth import OAuthClientInformationFull, OAuthToken

SCOPE = "tools"


class MemoryProvider:
    """Every client, code and token in dictionaries; authorization needs no user."""

    def __init__(self, token_seconds: int):
        self.token_seconds = token_seconds
        self.clients: dict[str, OAuthClientInformationFull] = {}
        self.codes: dict[str, AuthorizationCode] = {}
        self.access: dict[str, AccessToken] = {}
        self.refresh: dict[str, RefreshToken] = {}
        self.counts: Counter[str] = Counter()

    async def get_client(self, client_id: str) -> OAuthClientInformationFull | None:
        return self.clients.get(client_id)

    async def register_client(self, client_info: OAuthClientInformationFull) -> None:
        self.counts["registrations"] += 1
        self.clients[client_info.client_id] = client_info

    async def authorize(self, client: OAuthClientInformationFull, params: AuthorizationParams) -> str:
        self.counts["authorizations"] += 1
        code = secrets.token_urlsafe(32)
        self.codes[code] = AuthorizationCode(
            code=code, scopes=params.scopes or [SCOPE], expires_at=time.time() + 300, client_id=client.client_id,
            code_challenge=params.code_challenge, redirect_uri=params.redirect_uri,
            redirect_uri_provided_explicitly=params.redirect_uri_provided_explicitly, resource=params.resource)
        return construct_redirect_uri(str(params.redirect_uri), code=code, state=params.state)

    async def load_authorization_code(self, client, authorization_code):
        code = self.codes.get(authorization_code)
        return code if code is not None and code.client_id == client.client_id else None

    async def exchange_authorization_code(self, client, authorization_code):
        del self.codes[authorization_code.code]
        self.counts["code grants"] += 1
        return self.issue(client.client_id, authorization_code.scopes, authorization_code.resource)

    async def load_refresh_token(self, client, refresh_token):
        token = self.refresh.get(refresh_token)
        return token if token is not None and token.client_id == client.client_id else None

    async def exchange_refresh_token(self, client, refresh_token, scopes):
        del self.refresh[refresh_token.token]
        self.counts["refresh grants"] += 1
        return self.issue(client.client_id, scopes or refresh_token.scopes, refresh_token.resource)

    async def load_access_token(self, token: str) -> AccessToken | None:
        access = self.access.get(token)
        if access is None or (access.expires_at is not None and access.expires_at < time.time()):
            return None
        return access

    async def revoke_token(self, token) -> None:
        self.access.pop(token.token, None)
        self.refresh.pop(token.token, None)

    def issue(self, client_id: str, scopes: list[str], resource: str | None) -> OAuthToken:
        access, refresh = secrets.token_urlsafe(32), secrets.token_urlsafe(32)
        self.access[access] = AccessToken(token=access, client_id=client_id, scopes=scopes,
                                          expires_at=int(time.time() + self.token_seconds), resource=resource)
        self.refresh[refresh] = RefreshToken(token=refresh, client_id=client_id, scopes=scopes, resource=resource)
        return OAuthToken(access_token=access, token_type="Bearer", expires_in=self.token_seconds,
                          refresh_token=refresh, scope=" ".join(scopes))


def build(port: int, token_seconds: int) -> MCPServer:
    provider = MemoryProvider(token_seconds)
    base = f"http://127.0.0.1:{port}"
    app = MCPServer(
        "guarded",
        auth_server_provider=provider,
        auth=AuthSettings(
            issuer_url=base,
            resource_server_url=f"{base}/mcp",
            client_registration_options=ClientRegistrationOptions(enabled=True, valid_scopes=[SCOPE],
                                                                  default_scopes=[SCOPE]),
            revocation_options=RevocationOptions(enabled=True),
            required_scopes=[SCOPE],
            validate_token_resource=True,
        ),
    )

    @app.tool()
    def add(a: int, b: int) -> str:
        """Add two numbers."""
        return str(a + b)

    @app.tool()
    def whoami() -> str:
        """Say who is signed in."""
        return "a signed-in client"

    @app.custom_route("/test/revoke-all", methods=["POST"])
    async def revoke_all(request: Request) -> JSONResponse:
        provider.access.clear()
        provider.refresh.clear()
        return JSONResponse({})

    @app.custom_route("/test/expire-access", methods=["POST"])
    async def expire_access(request: Request) -> JSONResponse:
        provider.access.clear()
        return JSONResponse({})

    @app.custom_route("/test/counts", methods=["GET"])
    async def counts(request: Request) -> JSONResponse:
        return JSONResponse(dict(provider.counts))

    return app


if __name__ == "__main__":
    import uvicorn

    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("--token-seconds", type=int, default=3600)
    options = parser.parse_args()
    web_app = build(options.port, options.token_seconds).streamable_http_app()
    uvicorn.run(web_app, host="127.0.0.1", port=options.port, log_level="error")
