"""Keeping a pre-registered client's secret or private key to the one authorization server it was registered with."""

from tallwick.oauth._discovery import ServerMetadata, authorization_metadata_urls, origin_of
from tallwick.oauth._errors import OAuthError
from tallwick.oauth._store import TokenStore, store_locked


def _same_issuer(a: str, b: str) -> bool:
    return a.rstrip("/") == b.rstrip("/")


def binding_key(client_id: str) -> str:
    return f"client {client_id}"


def bound_issuer(store: TokenStore, client_id: str, given: str | None, met: str) -> str:
    """The issuer the client's credentials belong to: `given` (``OAuth(issuer=...)``), else the
    one remembered in the store, else `met`, remembered from now on."""
    if given is not None:
        return given
    with store_locked(store):
        kept = store.load(binding_key(client_id)) or {}
        if isinstance(kept.get("issuer"), str):
            return kept["issuer"]
        store.save(binding_key(client_id), {"issuer": met})
    return met


def _named_by_issuer(metadata: ServerMetadata, issuer: str, issuer_given: bool) -> bool:
    """Whether the token endpoint is one `issuer` itself names: metadata read at the issuer's
    own well-known places (its default /token when it publishes none) and, unless the
    application named the issuer, on the issuer's origin."""
    if metadata.metadata_url is None:
        return metadata.token_endpoint == f"{issuer.rstrip('/')}/token"
    if metadata.metadata_url not in authorization_metadata_urls(issuer):
        return False
    return issuer_given or origin_of(metadata.token_endpoint) == origin_of(issuer)


def check_credentials_go_to(metadata: ServerMetadata, client_id: str, issuer: str, issuer_given: bool) -> None:
    """Refuses, before anything is sent, to present the client's secret or key to another
    authorization server than `issuer`, or to a token endpoint it does not name."""
    if not _same_issuer(metadata.issuer, issuer):
        raise OAuthError(f"refused to send the credentials of client {client_id!r} to the authorization server "
                         f"{metadata.issuer}: they belong to the authorization server {issuer}")
    if not _named_by_issuer(metadata, issuer, issuer_given):
        raise OAuthError(f"refused to send the credentials of client {client_id!r} to the token endpoint "
                         f"{metadata.token_endpoint}: the authorization server {issuer} they belong to does "
                         "not name it as its own")
