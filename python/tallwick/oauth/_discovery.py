"""Finding a protected MCP server's authorization server and its endpoints: RFC 9728, RFC 8414, OpenID discovery, the 2025-03-26 fallback."""

import urllib.parse
from dataclasses import dataclass, field
from typing import Any

from tallwick.oauth._errors import OAuthError
from tallwick.oauth._http import check_url, get_json

_RESOURCE_WELL_KNOWN = "/.well-known/oauth-protected-resource"
_OAUTH_WELL_KNOWN = "/.well-known/oauth-authorization-server"
_OPENID_WELL_KNOWN = "/.well-known/openid-configuration"


@dataclass
class ServerMetadata:
    """What signing in to one MCP server needs to know."""

    resource: str  # sent as the RFC 8707 resource parameter
    issuer: str
    authorization_endpoint: str
    token_endpoint: str
    registration_endpoint: str | None = None
    # What the protected resource says it accepts; None when it did not say.
    scopes_supported: list[str] | None = None
    # None when the authorization server published no metadata at all (the
    # 2025-03-26 fallback to default endpoints), so nothing could be checked.
    code_challenge_methods: list[str] | None = None
    token_auth_methods: list[str] = field(default_factory=lambda: ["client_secret_basic"])
    client_id_metadata_documents: bool = False
    # Where the authorization server's metadata was read (None: its default endpoints were
    # assumed), so a client secret can be kept to endpoints its issuer itself names.
    metadata_url: str | None = None


def origin_of(url: str) -> str:
    parts = urllib.parse.urlsplit(url)
    return f"{parts.scheme.lower()}://{parts.netloc.lower()}"


def _path_of(url: str) -> str:
    return urllib.parse.urlsplit(url).path.rstrip("/")


def canonical_resource(url: str) -> str:
    """The server's URL as a resource indicator: scheme and host in lower case, no fragment."""
    parts = urllib.parse.urlsplit(url)
    return urllib.parse.urlunsplit((parts.scheme.lower(), parts.netloc.lower(), parts.path, parts.query, ""))


def resource_metadata_urls(server_url: str, from_challenge: str | None) -> list[str]:
    """Where to look for the protected resource metadata, in order: the
    challenge's resource_metadata, then the path-aware and the root well-known URLs."""
    if from_challenge:
        return [from_challenge]
    origin, path = origin_of(server_url), _path_of(server_url)
    urls = [f"{origin}{_RESOURCE_WELL_KNOWN}{path}"] if path else []
    return urls + [f"{origin}{_RESOURCE_WELL_KNOWN}"]


def authorization_metadata_urls(issuer: str) -> list[str]:
    """RFC 8414 first, then OpenID Connect discovery (path inserted, then appended)."""
    origin, path = origin_of(issuer), _path_of(issuer)
    if not path:
        return [f"{origin}{_OAUTH_WELL_KNOWN}", f"{origin}{_OPENID_WELL_KNOWN}"]
    return [f"{origin}{_OAUTH_WELL_KNOWN}{path}", f"{origin}{_OPENID_WELL_KNOWN}{path}",
            f"{origin}{path}{_OPENID_WELL_KNOWN}"]


def _first_document(urls: list[str], what: str, timeout: float) -> tuple[str | None, dict[str, Any] | None]:
    """The first JSON object found at `urls`, and where it was found."""
    for url in urls:
        document = get_json(url, what=what, timeout=timeout)
        if document is not None:
            return url, document
    return None, None


def _checked_resource(server_url: str, named: Any, found_at: str | None) -> str:
    """The resource the metadata names, which must be exactly the resource its well-known
    URL was made from (RFC 9728, section 3.3): this server's URL, or its origin when the
    metadata came from the origin's root location. Anything wider (the origin's root named
    at the server's own location, say) would make a token good at every other server there."""
    if not isinstance(named, str) or not named:
        return canonical_resource(server_url)
    allowed = {canonical_resource(server_url)}
    origin = origin_of(server_url)
    if found_at == f"{origin}{_RESOURCE_WELL_KNOWN}":
        allowed |= {canonical_resource(origin), canonical_resource(origin) + "/"}
    if canonical_resource(named) not in allowed:
        raise OAuthError(f"the protected resource metadata of {server_url} names another resource: {named} "
                         "(it must name exactly the server's URL)")
    return named


def _string_list(value: Any) -> list[str] | None:
    if isinstance(value, list) and all(isinstance(item, str) for item in value):
        return value
    return None


def _from_documents(server_url: str, resource_document: dict[str, Any] | None, issuer: str,
                    document: dict[str, Any] | None, metadata_url: str | None,
                    resource_found_at: str | None = None) -> ServerMetadata:
    resource = _checked_resource(server_url, (resource_document or {}).get("resource"), resource_found_at)
    scopes = _string_list((resource_document or {}).get("scopes_supported"))
    if document is None:
        # Servers of the 2025-03-26 revision without metadata: the default endpoints at the server's origin.
        return ServerMetadata(resource, issuer, f"{issuer}/authorize", f"{issuer}/token", f"{issuer}/register",
                              scopes_supported=scopes)
    published = document.get("issuer")
    if resource_document is None and isinstance(published, str):
        # Found at the MCP server's own origin (2025-03-26), not from an issuer named beforehand.
        issuer = check_url(published, "the issuer")
    elif isinstance(published, str) and published.rstrip("/") != issuer.rstrip("/"):
        raise OAuthError(f"the authorization server metadata of {issuer} names another issuer: {published}")
    endpoints = {}
    for name in ("authorization_endpoint", "token_endpoint", "registration_endpoint"):
        value = document.get(name)
        endpoints[name] = check_url(value, f"the {name.replace('_', ' ')}") if isinstance(value, str) else None
    if endpoints["token_endpoint"] is None:
        raise OAuthError(f"the authorization server metadata of {issuer} names no token endpoint")
    return ServerMetadata(
        resource=resource,
        issuer=issuer,
        authorization_endpoint=endpoints["authorization_endpoint"] or f"{issuer}/authorize",
        token_endpoint=endpoints["token_endpoint"],
        registration_endpoint=endpoints["registration_endpoint"],
        scopes_supported=scopes,
        code_challenge_methods=_string_list(document.get("code_challenge_methods_supported")) or [],
        token_auth_methods=_string_list(document.get("token_endpoint_auth_methods_supported"))
        or ["client_secret_basic"],
        client_id_metadata_documents=document.get("client_id_metadata_document_supported") is True,
        metadata_url=metadata_url,
    )


def discover(server_url: str, resource_metadata_url: str | None, timeout: float) -> ServerMetadata:
    """Everything signing in to `server_url` needs, from its protected resource
    metadata and its authorization server's metadata. A server with no
    resource metadata is its own authorization server (2025-03-26)."""
    resource_found_at, resource_document = _first_document(resource_metadata_urls(server_url, resource_metadata_url),
                                           "the protected resource metadata", timeout)
    if resource_document is None:
        issuer = origin_of(server_url)
    else:
        servers = _string_list(resource_document.get("authorization_servers"))
        if not servers:
            raise OAuthError(f"the protected resource metadata of {server_url} names no authorization server")
        issuer = check_url(servers[0], "the authorization server")
    metadata_url, document = _first_document(authorization_metadata_urls(issuer), "the authorization server metadata",
                                             timeout)
    if document is None and resource_document is not None:
        raise OAuthError(f"the authorization server {issuer} publishes no metadata")
    return _from_documents(server_url, resource_document, issuer, document, metadata_url, resource_found_at)
