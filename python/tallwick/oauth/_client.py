"""The OAuth client's identity at one authorization server and its token requests, through authlib."""

import base64
import time
import urllib.parse
from dataclasses import dataclass
from typing import Any

from tallwick.oauth._errors import OAuthError
from tallwick.oauth._http import post_form
from tallwick.oauth._library import authlib_module
from tallwick.oauth._tokens import Tokens

SECRET_METHODS = ("client_secret_basic", "client_secret_post")


@dataclass(repr=False)
class ClientIdentity:
    """Who the client is to the authorization server, and how it proves it at the token endpoint."""

    client_id: str
    auth_method: str = "none"  # client_secret_basic, client_secret_post, none or private_key_jwt
    client_secret: str | None = None
    signing_key: Any = None  # for private_key_jwt
    signing_algorithm: str | None = None
    # The audience of a JWT client assertion: the authorization server's issuer
    # identifier (RFC 7523 allows it or the token endpoint; servers accept the issuer).
    assertion_audience: str | None = None

    def __repr__(self) -> str:
        return f"ClientIdentity(client_id={self.client_id!r}, auth_method={self.auth_method!r})"


class TokenRefused(OAuthError):
    """The token endpoint said no; `error` is its error code (invalid_grant, say)."""

    def __init__(self, text: str, error: str):
        super().__init__(text)
        self.error = error


def secret_forms(secret: str) -> list[str]:
    """The forms a server may echo a secret in: as sent, URL-encoded (a form body's
    encoding) and base64 (a Basic header's), longest first."""
    raw = secret.encode("utf-8")
    encoded = [base64.b64encode(raw).decode("ascii"), base64.urlsafe_b64encode(raw).decode("ascii")]
    forms = {secret, urllib.parse.quote(secret, safe=""), urllib.parse.quote_plus(secret),
             *encoded, *(form.rstrip("=") for form in encoded)}
    return sorted(forms, key=len, reverse=True)


def redacted(text: str, secrets: list[str | None]) -> str:
    forms = [form for secret in secrets if secret and len(secret) >= 4 for form in secret_forms(secret)]
    for form in sorted(forms, key=len, reverse=True):
        text = text.replace(form, "***")
    return text


def _client_auth(client: ClientIdentity, token_endpoint: str) -> Any:
    auth = authlib_module("oauth2.auth")
    if client.auth_method == "private_key_jwt":
        audience = client.assertion_audience or token_endpoint
        jwt_auth = authlib_module("oauth2.rfc7523").PrivateKeyJWT(audience, alg=client.signing_algorithm)
        return auth.ClientAuth(client.client_id, client.signing_key, jwt_auth)
    return auth.ClientAuth(client.client_id, client.client_secret, client.auth_method)


def _tokens_from(answer: dict[str, Any], requested_scope: str | None, previous: Tokens | None) -> Tokens:
    token_type = answer.get("token_type")
    if not isinstance(answer.get("access_token"), str) or not isinstance(token_type, str):
        raise OAuthError("the token endpoint answered without an access token")
    if token_type.lower() != "bearer":
        raise OAuthError(f"the token endpoint gave a token of type {token_type!r}; only Bearer tokens can be sent")
    expires_in = answer.get("expires_in")
    lifetime = float(expires_in) if isinstance(expires_in, (int, float)) and not isinstance(expires_in, bool) else None
    expires_at = time.time() + lifetime if lifetime is not None else None
    # A refresh answer without a new refresh token leaves the old one valid (RFC 6749, section 6).
    refresh = answer.get("refresh_token") or (previous.refresh_token if previous else None)
    return Tokens(answer["access_token"], "Bearer", refresh, expires_at, answer.get("scope") or requested_scope,
                  lifetime)


def request_tokens(token_endpoint: str, client: ClientIdentity, grant: dict[str, Any], timeout: float,
                   previous: Tokens | None = None) -> Tokens:
    """Sends one token request (`grant` holds grant_type and its parameters)
    with the client's authentication; raises TokenRefused with the server's
    error code, its description stripped of every secret the request held."""
    parameters = authlib_module("oauth2.rfc6749.parameters")
    body = parameters.prepare_token_request(**{name: value for name, value in grant.items() if value})
    uri, headers, body = _client_auth(client, token_endpoint).prepare("POST", token_endpoint, {}, body)
    answer = post_form(uri, body, headers, what="the token endpoint", timeout=timeout)
    if answer.ok and answer.json is not None:
        return _tokens_from(answer.json, grant.get("scope"), previous)
    details = answer.json or {}
    error = str(details.get("error") or f"HTTP {answer.status}")
    description = details.get("error_description")
    secrets = [client.client_secret, grant.get("code"), grant.get("code_verifier"), grant.get("refresh_token"),
               f"{client.client_id}:{client.client_secret}" if client.client_secret else None]
    text = f"the authorization server refused the {grant['grant_type']} token request: {error}"
    if isinstance(description, str) and description:
        text += f" ({redacted(description, secrets)[:300]})"
    raise TokenRefused(text, error)
