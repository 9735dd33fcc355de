"""Choosing the client's identity: pre-registered, a client ID metadata document URL, or dynamic registration (RFC 7591)."""

from typing import Any

from tallwick.oauth._client import SECRET_METHODS, ClientIdentity
from tallwick.oauth._discovery import ServerMetadata
from tallwick.oauth._errors import OAuthError
from tallwick.oauth._http import post_json
from tallwick.oauth._store import TokenStore

_KNOWN_METHODS = (*SECRET_METHODS, "none")


def secret_method(supported: list[str]) -> str:
    """How a client with a secret authenticates: basic unless only post is offered."""
    return "client_secret_post" if "client_secret_post" in supported and "client_secret_basic" not in supported \
        else "client_secret_basic"


def _method_to_register(supported: list[str]) -> str:
    """The first method the authorization server lists that this client knows."""
    return next((method for method in supported if method in _KNOWN_METHODS), "client_secret_basic")


def registration_key(metadata: ServerMetadata) -> str:
    return f"registration {metadata.issuer}"


def register(metadata: ServerMetadata, store: TokenStore, client_name: str, redirect_uri: str | None,
             grant_types: list[str], timeout: float) -> ClientIdentity:
    """The identity registered with this authorization server before (kept in
    the store, for the same redirect URI), or a new registration."""
    key = registration_key(metadata)
    kept = store.load(key)
    if kept and kept.get("redirect_uri") == redirect_uri and isinstance(kept.get("client_id"), str):
        return ClientIdentity(kept["client_id"], kept.get("auth_method", "none"), kept.get("client_secret"))
    if not metadata.registration_endpoint:
        raise OAuthError(f"the authorization server {metadata.issuer} offers no client registration: "
                         "give OAuth a client_id registered there (or a client_metadata_url)")
    request: dict[str, Any] = {
        "client_name": client_name,
        "grant_types": grant_types,
        "response_types": ["code"] if "authorization_code" in grant_types else [],
        "token_endpoint_auth_method": _method_to_register(metadata.token_auth_methods),
    }
    if redirect_uri:
        request["redirect_uris"] = [redirect_uri]
    if metadata.scopes_supported:
        request["scope"] = " ".join(metadata.scopes_supported)
    answer = post_json(metadata.registration_endpoint, request, what="the registration endpoint", timeout=timeout)
    registered = answer.json or {}
    if not answer.ok or not isinstance(registered.get("client_id"), str):
        error = registered.get("error") or f"HTTP {answer.status}"
        raise OAuthError(f"the authorization server {metadata.issuer} refused to register the client: {error}")
    secret = registered.get("client_secret") if isinstance(registered.get("client_secret"), str) else None
    method = registered.get("token_endpoint_auth_method")
    if method not in _KNOWN_METHODS:
        method = "client_secret_basic" if secret else "none"
    identity = ClientIdentity(registered["client_id"], method, secret)
    store.save(key, {"client_id": identity.client_id, "client_secret": secret, "auth_method": method,
                     "redirect_uri": redirect_uri})
    return identity
